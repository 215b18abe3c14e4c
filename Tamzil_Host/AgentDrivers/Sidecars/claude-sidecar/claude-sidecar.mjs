// Claude sidecar: runs one Claude Code turn per start line through the Claude Agent SDK and
// speaks the host's line protocol on standard input and output.
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync } from "node:fs";
import { homedir } from "node:os";
import { join } from "node:path";
import process from "node:process";

import { query, renameSession } from "@anthropic-ai/claude-agent-sdk";

const LOG_PREFIX = "[claude-sidecar] ";
// Holds of a turn's end while background work is live: a persistent monitor never settles.
const MAX_STOP_BLOCKS = 10;
const MAX_BACKGROUND_WAIT_MS = 900_000;
const ALLOWED_TOOLS = ["Read", "Glob", "Grep", "TodoWrite"];
// The login check and the search for the program run before the start is acknowledged:
// one that hangs must not keep the start unanswered.
const LOGIN_CHECK_TIMEOUT_MS = 15_000;
const WHICH_TIMEOUT_MS = 5_000;
// The agent always runs on the machine's own Claude Code login.
const CREDENTIAL_VARIABLES = [
  "ANTHROPIC_API_KEY",
  "ANTHROPIC_AUTH_TOKEN",
  "CLAUDE_CODE_OAUTH_TOKEN",
  "CLAUDE_AGENT_SDK_CLIENT_APP",
];

const runs = new Map();

// ---- output ----

process.stdout.on("error", () => {});

function send(message) {
  process.stdout.write(JSON.stringify(message) + "\n");
}

function log(text) {
  process.stderr.write(LOG_PREFIX + text + "\n");
}

function ack(runId, ok, error) {
  send(error === undefined ? { type: "ack", runId, ok } : { type: "ack", runId, ok, error });
}

function sendEvent(runId, event) {
  send({ type: "event", runId, event });
}

function messageOf(error) {
  if (error && typeof error.message === "string" && error.message) return error.message;
  return String(error);
}

function stringOr(value, fallback) {
  return typeof value === "string" ? value : fallback;
}

function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// ---- waiters ----

// A waiter removes itself from its map before it settles, so it settles once.
function waitForResponse(pending, id, signal) {
  return new Promise((resolve, reject) => {
    const cancelled = new Error("Claude tool request was cancelled");
    if (signal?.aborted) {
      reject(cancelled);
      return;
    }
    const onAbort = () => waiter.reject(cancelled);
    const settle = (finish) => (value) => {
      if (pending.get(id) !== waiter) return;
      pending.delete(id);
      signal?.removeEventListener("abort", onAbort);
      finish(value);
    };
    const waiter = { resolve: settle(resolve), reject: settle(reject) };
    pending.set(id, waiter);
    signal?.addEventListener("abort", onAbort, { once: true });
  });
}

function rejectAll(pending, error) {
  for (const waiter of [...pending.values()]) waiter.reject(error);
  pending.clear();
}

// ---- run settings ----

function permissionModeFor(runtimeMode, model, modelOptions) {
  if (modelOptions.mode === "plan") return "plan";
  if (runtimeMode === "auto-accept-edits")
    return typeof model === "string" && model.toLowerCase().includes("haiku") ? "acceptEdits" : "auto";
  if (runtimeMode === "full-access") return "bypassPermissions";
  return "default";
}

function hasValue(value) {
  return value !== undefined && value !== null;
}

function settingsFor(modelOptions) {
  const settings = {};
  if (hasValue(modelOptions.thinking)) settings.alwaysThinkingEnabled = modelOptions.thinking;
  if (hasValue(modelOptions.fastMode)) settings.fastMode = modelOptions.fastMode;
  if (modelOptions.contextWindow === "1m") settings["context-1m-2025-08-07"] = true;
  return Object.keys(settings).length > 0 ? settings : undefined;
}

function sdkEnvironment() {
  const environment = { ...process.env };
  for (const name of CREDENTIAL_VARIABLES) delete environment[name];
  return environment;
}

function findClaudeExecutable() {
  const fromEnvironment = process.env.CLAUDE_CODE_EXECUTABLE;
  if (fromEnvironment) return fromEnvironment;
  const inHome = join(homedir(), ".local", "bin", "claude");
  if (existsSync(inHome)) return inHome;
  const found = execFileSync("which", ["claude"], {
    encoding: "utf8",
    stdio: ["ignore", "pipe", "pipe"],
    timeout: WHICH_TIMEOUT_MS,
  }).trim();
  if (!found) throw new Error("which claude found nothing");
  return found;
}

// The reason the agent cannot run on this machine's login, or nothing when it can.
function loginProblem(claude, cwd, env) {
  let loggedIn = false;
  let errorText = "";
  try {
    const output = execFileSync(claude, ["auth", "status"], {
      cwd,
      env,
      encoding: "utf8",
      stdio: ["ignore", "pipe", "pipe"],
      timeout: LOGIN_CHECK_TIMEOUT_MS,
      killSignal: "SIGKILL",
    });
    loggedIn = JSON.parse(output)?.loggedIn === true;
  } catch (error) {
    if (error?.code === "ETIMEDOUT")
      return `Claude Code's login check ('claude auth status') did not answer within ${LOGIN_CHECK_TIMEOUT_MS / 1000} s.`;
    errorText = messageOf(error);
  }
  if (loggedIn) return undefined;
  return ("Claude Code is not logged in on this Mac. Run 'claude auth status' locally. " + errorText).trim();
}

// ---- prompt ----

function attachmentBlock(attachment) {
  const url = attachment?.imageURL;
  if (typeof url !== "string" || !url) return undefined;
  const mediaType = stringOr(attachment.mediaType, "");
  // The service fetches the file itself, so no Base64 passes through the sidecar.
  if (mediaType.startsWith("image/")) return { type: "image", source: { type: "url", url } };
  if (mediaType === "application/pdf") return { type: "document", source: { type: "url", url } };
  return undefined;
}

async function* singleUserMessage(content) {
  yield { type: "user", parent_tool_use_id: null, message: { role: "user", content } };
}

function promptFor(prompt, attachments) {
  const blocks = attachments.map(attachmentBlock).filter(Boolean);
  if (blocks.length === 0) return prompt;
  return singleUserMessage([{ type: "text", text: prompt }, ...blocks]);
}

// ---- session ----

function threadIdOf(run) {
  return run.sessionId || run.sessionHint || run.runId;
}

function requestSessionName(run) {
  const title = typeof run.chatTitle === "string" ? run.chatTitle.trim() : "";
  if (!title || !run.sessionId || run.titleRenameRequested) return;
  run.titleRenameRequested = true;
  const sessionId = run.sessionId;
  Promise.resolve()
    .then(() => renameSession(sessionId, title, { dir: run.workingDirectory }))
    .catch((error) => log(`renameSession failed for ${sessionId}: ${messageOf(error)}`));
}

function handleInit(run, message) {
  const servers = Array.isArray(message.mcp_servers) ? message.mcp_servers : [];
  if (servers.length > 0)
    log("mcp servers: " + servers.map((server) => `${server?.name}=${server?.status}`).join(" "));
  const sessionId = message.session_id;
  if (typeof sessionId !== "string" || !sessionId) return;
  if (run.resumes && sessionId !== run.sessionHint)
    log(
      `resume FORKED: requested ${run.sessionHint} (cwd=${run.workingDirectory}) but SDK returned ${sessionId}`,
    );
  run.sessionId = sessionId;
  requestSessionName(run);
}

// ---- tool permission ----

function approvalTitle(toolName, input) {
  if (toolName === "Bash" && typeof input?.command === "string") return input.command;
  if (["Edit", "Write", "Read"].includes(toolName) && typeof input?.file_path === "string") return input.file_path;
  return toolName;
}

function approvalDescription(toolName, input, decisionReason) {
  if (toolName === "Bash" && typeof input?.description === "string") return input.description;
  if (typeof decisionReason === "string" && decisionReason) return decisionReason;
  return `${toolName} requires approval`;
}

function toolCallIdOf(context) {
  return typeof context?.toolUseID === "string" && context.toolUseID ? context.toolUseID : `tool-${randomUUID()}`;
}

// A choice for this session never writes lasting rules into the user's or the project's settings.
function sessionPermissions(suggestions) {
  if (!Array.isArray(suggestions)) return undefined;
  const kept = suggestions.filter((suggestion) => suggestion?.destination === "session");
  return kept.length > 0 ? kept : undefined;
}

async function approveTool(run, toolName, input, context) {
  const approvalId = randomUUID();
  const toolCallId = toolCallIdOf(context);
  const threadId = threadIdOf(run);
  sendEvent(run.runId, {
    type: "__approval_request__",
    approvalId,
    toolCallId,
    threadId,
    toolName,
    title: approvalTitle(toolName, input),
    description: approvalDescription(toolName, input, context?.decisionReason),
    input,
  });
  const response = await waitForResponse(run.pendingApprovals, approvalId, context?.signal);
  const decision = response.decision || (response.approved ? "accept" : "decline");
  sendEvent(run.runId, {
    type: "__approval_resolved__",
    approvalId,
    toolCallId,
    threadId,
    decision,
    approved: decision !== "decline",
  });
  if (decision === "decline")
    return { behavior: "deny", message: response.reason || "User declined this action", toolUseID: toolCallId };
  const result = { behavior: "allow", updatedInput: input, toolUseID: toolCallId };
  if (decision === "acceptForSession") {
    const permissions = sessionPermissions(context?.suggestions);
    if (permissions) result.updatedPermissions = permissions;
  }
  return result;
}

async function askUser(run, input, context) {
  const requestId = randomUUID();
  const toolCallId = toolCallIdOf(context);
  const threadId = threadIdOf(run);
  const questions = Array.isArray(input?.questions) ? input.questions : [];
  sendEvent(run.runId, { type: "__user_input_request__", requestId, toolCallId, threadId, questions });
  const answers = await waitForResponse(run.pendingUserInputs, requestId, context?.signal);
  sendEvent(run.runId, {
    type: "__user_input_resolved__",
    requestId,
    toolCallId,
    threadId,
    status: "success",
    answers,
  });
  return { behavior: "allow", updatedInput: { questions, answers }, toolUseID: toolCallId };
}

function canUseToolFor(run) {
  return (toolName, input, context) =>
    toolName === "AskUserQuestion" ? askUser(run, input, context) : approveTool(run, toolName, input, context);
}

// ---- stop hook ----

function backgroundWorkReason(tasks) {
  const names = tasks.map((task) =>
    typeof task?.description === "string" && task.description ? task.description : stringOr(task?.type, ""),
  );
  return (
    "Background work is still running: " +
    names.join(", ") +
    ". Wait for it to finish, then report the result. Do not end your turn until it settles."
  );
}

// Holding the end keeps the query open, so the background task's notification reaches this turn.
function stopHookFor(run) {
  return async (input) => {
    const tasks = Array.isArray(input?.background_tasks) ? input.background_tasks : [];
    send({ type: "background_tasks", runId: run.runId, tasks, stopBlocks: run.stopBlocks });
    if (tasks.length === 0) return {};
    const elapsedMs = Date.now() - run.startedAtMs;
    if (run.stopBlocks >= MAX_STOP_BLOCKS || elapsedMs >= MAX_BACKGROUND_WAIT_MS) {
      log(
        `releasing turn with ${tasks.length} background task(s) still live (blocks=${run.stopBlocks}, elapsedMs=${elapsedMs})`,
      );
      return {};
    }
    run.stopBlocks += 1;
    return { decision: "block", reason: backgroundWorkReason(tasks) };
  };
}

// ---- runs ----

function sdkOptions(run, start, env, claude) {
  const modelOptions = start.modelOptions;
  const permissionMode = permissionModeFor(start.runtimeMode, start.model, modelOptions);
  const bypass = permissionMode === "bypassPermissions";
  const systemPrompt = { type: "preset", preset: "claude_code" };
  if (start.systemPrompt) systemPrompt.append = start.systemPrompt;
  const options = {
    cwd: run.workingDirectory,
    env,
    abortController: run.abortController,
    includePartialMessages: true,
    maxTurns: 200,
    tools: { type: "preset", preset: "claude_code" },
    settingSources: ["user", "project", "local"],
    systemPrompt,
    pathToClaudeCodeExecutable: claude,
    permissionMode,
    allowedTools: bypass ? [] : ALLOWED_TOOLS,
    hooks: { Stop: [{ hooks: [stopHookFor(run)] }] },
  };
  if (start.model) options.model = start.model;
  if (isPlainObject(start.mcpServers)) options.mcpServers = start.mcpServers;
  if (hasValue(modelOptions.reasoningLevel)) options.effort = modelOptions.reasoningLevel;
  const settings = settingsFor(modelOptions);
  if (settings) options.settings = settings;
  // The SDK never asks under bypass, and warns when it is handed the callback anyway.
  if (!bypass) options.canUseTool = canUseToolFor(run);
  if (run.resumes) {
    options.resume = run.sessionHint;
    options.forkSession = false;
  }
  if (bypass) options.allowDangerouslySkipPermissions = true;
  return options;
}

function finish(run, exitCode, error) {
  if (run.settled) return;
  run.settled = true;
  if (runs.get(run.runId) === run) runs.delete(run.runId);
  const reason = new Error(error || "Claude run finished");
  rejectAll(run.pendingApprovals, reason);
  rejectAll(run.pendingUserInputs, reason);
  send(
    exitCode === 0
      ? { type: "done", runId: run.runId, exitCode }
      : { type: "done", runId: run.runId, exitCode, error },
  );
}

async function runQuery(run, start, env, claude) {
  try {
    const options = sdkOptions(run, start, env, claude);
    for await (const message of query({ prompt: promptFor(start.prompt, start.attachments), options })) {
      if (message?.type === "system" && message.subtype === "init") handleInit(run, message);
      sendEvent(run.runId, message);
    }
    finish(run, 0);
  } catch (error) {
    const message = messageOf(error);
    sendEvent(run.runId, { type: "__error__", message });
    finish(run, 1, message);
  }
}

function readStart(message) {
  const attachments = Array.isArray(message.attachments) ? message.attachments : [];
  const sessionId = typeof message.sessionId === "string" && message.sessionId ? message.sessionId : undefined;
  return {
    runId: typeof message.runId === "string" ? message.runId : "",
    prompt: stringOr(message.prompt, ""),
    model: stringOr(message.model, ""),
    sessionId,
    resumes: message.isResumed === true && sessionId !== undefined,
    systemPrompt: stringOr(message.systemPrompt, ""),
    chatTitle: message.chatTitle,
    workingDirectory: stringOr(message.workingDirectory, "") || process.cwd(),
    runtimeMode: message.runtimeMode,
    modelOptions: isPlainObject(message.modelOptions) ? message.modelOptions : {},
    attachments,
    mcpServers: message.mcpServers,
  };
}

function startRun(message) {
  const start = readStart(message);
  if (!start.runId || (!start.prompt && start.attachments.length === 0)) {
    ack(start.runId, false, "runId and a prompt or attachment are required");
    return;
  }
  if (runs.has(start.runId)) {
    ack(start.runId, false, "runId already active");
    return;
  }
  const env = sdkEnvironment();
  let claude;
  try {
    claude = findClaudeExecutable();
  } catch (error) {
    ack(start.runId, false, "Claude executable not found: " + messageOf(error));
    return;
  }
  const problem = loginProblem(claude, start.workingDirectory, env);
  if (problem) {
    ack(start.runId, false, problem);
    return;
  }
  const run = {
    runId: start.runId,
    sessionHint: start.sessionId,
    sessionId: start.sessionId ?? "",
    resumes: start.resumes,
    workingDirectory: start.workingDirectory,
    chatTitle: start.chatTitle,
    titleRenameRequested: false,
    pendingApprovals: new Map(),
    pendingUserInputs: new Map(),
    abortController: new AbortController(),
    cancelled: false,
    settled: false,
    stopBlocks: 0,
    startedAtMs: Date.now(),
  };
  runs.set(run.runId, run);
  requestSessionName(run);
  ack(run.runId, true);
  return runQuery(run, start, env, claude);
}

// ---- host messages ----

// A cancelled run stays until its query ends, so a repeated cancel is told from one of a run
// that is over: the repeat writes nothing, as a refusal would read as the turn's failure.
function cancelRun(message) {
  const runId = stringOr(message.runId, "");
  const run = runs.get(runId);
  if (run?.cancelled) return;
  if (!run) {
    ack(runId, false, "no active run for runId");
    return;
  }
  run.cancelled = true;
  run.abortController.abort();
  ack(runId, true);
}

// A run that still takes answers: started, and neither over nor cancelled.
function answerableRun(runId) {
  const run = runs.get(runId);
  return run && !run.cancelled ? run : undefined;
}

// The waiter a response answers; when there is none, logs what the run waits for instead.
function waiterFor(message, responseType, idField, pendingOf) {
  const run = answerableRun(message.runId);
  const waiter = run ? pendingOf(run).get(message[idField]) : undefined;
  if (!waiter) {
    const pending = run ? [...pendingOf(run).keys()].join(",") : "";
    log(
      `${responseType} UNMATCHED runId=${message.runId} ${idField}=${message[idField]} runActive=${Boolean(run)} pending=[${pending}]`,
    );
  }
  return waiter;
}

function answerApproval(message) {
  const waiter = waiterFor(message, "approval_response", "approvalId", (run) => run.pendingApprovals);
  if (!waiter) {
    send({ type: "approval_ack", approvalId: message.approvalId, ok: false, error: "unmatched" });
    return;
  }
  const decision = typeof message.decision === "string" ? message.decision : "";
  log(`approval_response matched approvalId=${message.approvalId} decision=${decision}`);
  const approved = message.approved === true;
  waiter.resolve({
    approved,
    decision: decision || (approved ? "accept" : "decline"),
    reason: stringOr(message.reason, ""),
  });
  // The host's only evidence that the SDK has the answer.
  send({ type: "approval_ack", approvalId: message.approvalId, ok: true });
}

function answerUserInput(message) {
  const waiter = waiterFor(message, "user_input_response", "requestId", (run) => run.pendingUserInputs);
  if (!waiter) return;
  log(`user_input_response matched requestId=${message.requestId}`);
  waiter.resolve(isPlainObject(message.answers) ? message.answers : {});
}

const handlers = {
  start: startRun,
  cancel: cancelRun,
  approval_response: answerApproval,
  user_input_response: answerUserInput,
};

function handleLine(line) {
  const text = line.trim();
  if (!text) return;
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  const handler = isPlainObject(message) && Object.hasOwn(handlers, message.type) ? handlers[message.type] : undefined;
  if (!handler) return;
  try {
    Promise.resolve(handler(message)).catch((error) => log(`${message.type} failed: ${messageOf(error)}`));
  } catch (error) {
    log(`${message.type} failed: ${messageOf(error)}`);
  }
}

// Only each new chunk is searched for line feeds, and a line's pieces are joined once, so
// reading stays linear however long a line (a start with attachments) is.
function readHostLines() {
  let pieces = [];
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", (chunk) => {
    let from = 0;
    let end;
    while ((end = chunk.indexOf("\n", from)) >= 0) {
      pieces.push(chunk.slice(from, end));
      const line = pieces.join("");
      pieces = [];
      from = end + 1;
      handleLine(line);
    }
    if (from < chunk.length) pieces.push(chunk.slice(from));
  });
  process.stdin.on("end", () => process.exit(0));
}

send({ type: "ready" });
readHostLines();
