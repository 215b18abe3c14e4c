// Copilot sidecar: runs one GitHub Copilot turn per start line through the Copilot SDK and
// speaks the host's line protocol on standard input and output.
import { randomUUID } from "node:crypto";
import process from "node:process";

import { CopilotClient } from "@github/copilot-sdk";

const LOG_PREFIX = "[copilot-sidecar] ";

const AUTO_APPROVED_KINDS = {
  "full-access": () => true,
  "auto-accept-edits": (kind) => kind === "read" || kind === "write",
};

const APPROVAL_TITLES = {
  shell: "Run a shell command",
  write: "Write to a file",
  read: "Read a file",
  url: "Fetch a URL",
  mcp: "Use an MCP tool",
  memory: "Update memory",
  hook: "Run a hook",
  "custom-tool": "Use a tool",
};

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

// Runs a call whose failure does not matter, without waiting for it.
function ignoringFailure(call) {
  try {
    Promise.resolve(call()).catch(() => {});
  } catch {}
}

async function settledIgnoringFailure(call) {
  try {
    await call();
  } catch {}
}

// ---- waiters ----

function waitForResponse(pending, id) {
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
}

function rejectAll(pending, error) {
  const waiters = [...pending.values()];
  pending.clear();
  for (const waiter of waiters) waiter.reject(error);
}

// ---- permission requests ----

function threadIdOf(run) {
  return run.sessionId || run.runId;
}

function approvalTitle(kind) {
  return Object.hasOwn(APPROVAL_TITLES, kind) ? APPROVAL_TITLES[kind] : `Approve ${kind}`;
}

function approvesAutomatically(permissionMode, kind) {
  return Object.hasOwn(AUTO_APPROVED_KINDS, permissionMode) && AUTO_APPROVED_KINDS[permissionMode](kind);
}

async function answerPermission(run, request) {
  const kind = typeof request?.kind === "string" && request.kind ? request.kind : "tool";
  if (approvesAutomatically(run.permissionMode, kind)) return { kind: "approve-once" };
  const approvalId = randomUUID();
  const toolCallId =
    typeof request?.toolCallId === "string" && request.toolCallId ? request.toolCallId : `tool-${randomUUID()}`;
  const threadId = threadIdOf(run);
  sendEvent(run.runId, {
    type: "__approval_request__",
    approvalId,
    toolCallId,
    threadId,
    toolName: kind,
    title: approvalTitle(kind),
    description: `Copilot requested permission: ${kind}`,
    input: request,
  });
  let response;
  try {
    response = await waitForResponse(run.pendingApprovals, approvalId);
  } catch (error) {
    return { kind: "reject", feedback: (error && error.message) || "cancelled" };
  }
  const approved = response.decision !== "decline" && response.approved !== false;
  const decision = response.decision || (approved ? "accept" : "decline");
  sendEvent(run.runId, { type: "__approval_resolved__", approvalId, toolCallId, threadId, decision, approved });
  if (!approved) return { kind: "reject", feedback: response.reason || "User declined this action" };
  // Allowing for the session keeps the SDK from asking again on the next call.
  return decision === "acceptForSession" ? { kind: "approve-for-session" } : { kind: "approve-once" };
}

// The SDK asks one question; the host renders a list of questions, like the other agents'.
async function answerUserInput(run, request) {
  const requestId = randomUUID();
  const toolCallId = `ask-${requestId}`;
  const threadId = threadIdOf(run);
  const choices = Array.isArray(request?.choices) ? request.choices.map(String) : [];
  const question = {
    id: "answer",
    header: "Copilot",
    question: stringOr(request?.question, ""),
    options: choices.map((label) => ({ label, description: "" })),
    allowFreeform: request?.allowFreeform !== false,
  };
  sendEvent(run.runId, { type: "__user_input_request__", requestId, toolCallId, threadId, questions: [question] });
  let answers;
  try {
    answers = await waitForResponse(run.pendingUserInputs, requestId);
  } catch {
    return { answer: "", wasFreeform: true };
  }
  const answer = answers.answer === undefined || answers.answer === null ? "" : String(answers.answer);
  sendEvent(run.runId, {
    type: "__user_input_resolved__",
    requestId,
    toolCallId,
    threadId,
    status: "success",
    answers: { answer },
  });
  return { answer, wasFreeform: !choices.includes(answer) };
}

// ---- runs ----

function idleSignal() {
  const signal = {};
  signal.promise = new Promise((resolve, reject) => {
    signal.resolve = resolve;
    signal.reject = reject;
  });
  signal.promise.catch(() => {});
  return signal;
}

function relayEvent(run, event) {
  sendEvent(run.runId, event);
  if (event?.type === "session.idle") run.idle.resolve();
  else if (event?.type === "session.error") run.idle.reject(new Error(event.data?.message || "Copilot session error"));
}

// An effort the model does not list falls back to the default instead of failing the session.
async function resolvedReasoningEffort(client, model, effort) {
  if (!effort || !model) return undefined;
  try {
    const models = await client.listModels();
    const record = Array.isArray(models) ? models.find((candidate) => candidate?.id === model) : undefined;
    const efforts = record?.supportedReasoningEfforts;
    return Array.isArray(efforts) && efforts.includes(effort) ? effort : undefined;
  } catch (error) {
    log(`listModels failed, skipping reasoningEffort=${effort}: ${messageOf(error)}`);
    return undefined;
  }
}

async function sessionConfiguration(run, start) {
  const configuration = {
    streaming: true,
    workingDirectory: run.workingDirectory,
    onEvent: (event) => relayEvent(run, event),
    onPermissionRequest: (request) => answerPermission(run, request),
    onUserInputRequest: (request) => answerUserInput(run, request),
  };
  if (start.model) configuration.model = start.model;
  if (isPlainObject(start.mcpServers)) {
    configuration.mcpServers = start.mcpServers;
    // Past 30 tools the SDK defers every MCP tool behind its own search tool, out of the model's
    // active set; three servers pass that mark by themselves.
    configuration.toolSearch = { enabled: false };
  }
  const effort = await resolvedReasoningEffort(run.client, start.model, start.reasoningEffort);
  if (effort) configuration.reasoningEffort = effort;
  if (start.systemPrompt)
    configuration.systemMessage = {
      mode: "customize",
      sections: { identity: { action: "replace", content: start.systemPrompt } },
    };
  return configuration;
}

async function finish(run, exitCode, error) {
  if (run.settled) return;
  run.settled = true;
  if (runs.get(run.runId) === run) runs.delete(run.runId);
  const ended = new Error("Copilot run ended");
  rejectAll(run.pendingApprovals, ended);
  rejectAll(run.pendingUserInputs, ended);
  if (run.session) await settledIgnoringFailure(() => run.session.disconnect());
  await settledIgnoringFailure(() => run.client.stop());
  send(
    exitCode === 0
      ? { type: "done", runId: run.runId, exitCode }
      : { type: "done", runId: run.runId, exitCode, error },
  );
}

async function runTurn(run, start) {
  try {
    await run.client.start();
    const configuration = await sessionConfiguration(run, start);
    const session = start.resumes
      ? await run.client.resumeSession(start.sessionId, configuration)
      : await run.client.createSession(configuration);
    run.session = session;
    if (session.sessionId) run.sessionId = session.sessionId;
    sendEvent(run.runId, { type: "__init__", sessionId: session.sessionId });
    // A cancel that came while the session was being made leaves no session to abort: the
    // prompt is then never sent.
    if (run.cancelled) {
      await finish(run, 0);
      return;
    }
    await session.send(
      start.attachments.length > 0 ? { prompt: start.prompt, attachments: start.attachments } : { prompt: start.prompt },
    );
    await run.idle.promise;
    await finish(run, 0);
  } catch (error) {
    const message = messageOf(error);
    sendEvent(run.runId, { type: "__error__", message });
    await finish(run, 1, message);
  }
}

function readStart(message) {
  const sessionId = typeof message.sessionId === "string" && message.sessionId ? message.sessionId : undefined;
  return {
    runId: typeof message.runId === "string" ? message.runId : "",
    prompt: stringOr(message.prompt, ""),
    model: stringOr(message.model, ""),
    githubToken: stringOr(message.githubToken, ""),
    sessionId,
    resumes: message.isResumed === true && sessionId !== undefined,
    systemPrompt: stringOr(message.systemPrompt, ""),
    workingDirectory: stringOr(message.workingDirectory, "") || process.cwd(),
    reasoningEffort: stringOr(message.reasoningEffort, ""),
    permissionMode: message.permissionMode,
    attachments: Array.isArray(message.attachments) ? message.attachments : [],
    mcpServers: message.mcpServers,
  };
}

function clientFor(start) {
  const options = { logLevel: "error", cwd: start.workingDirectory };
  if (start.githubToken) options.gitHubToken = start.githubToken;
  return new CopilotClient(options);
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
  let client;
  try {
    client = clientFor(start);
  } catch (error) {
    ack(start.runId, false, messageOf(error));
    return;
  }
  const run = {
    runId: start.runId,
    client,
    session: undefined,
    sessionId: start.sessionId ?? "",
    workingDirectory: start.workingDirectory,
    permissionMode: start.permissionMode,
    pendingApprovals: new Map(),
    pendingUserInputs: new Map(),
    settled: false,
    cancelled: false,
    idle: idleSignal(),
  };
  runs.set(run.runId, run);
  ack(run.runId, true);
  return runTurn(run, start);
}

// ---- host messages ----

// A cancelled run stays until it finishes, so a repeated cancel is told from one of a run that
// is over: the repeat writes nothing, as a refusal would read as the turn's failure.
function cancelRun(message) {
  const runId = stringOr(message.runId, "");
  const run = runs.get(runId);
  if (run?.cancelled) return;
  if (!run) {
    ack(runId, false, "no active run for runId");
    return;
  }
  run.cancelled = true;
  const cancelled = new Error("Copilot run cancelled");
  rejectAll(run.pendingApprovals, cancelled);
  rejectAll(run.pendingUserInputs, cancelled);
  ack(runId, true);
  // The aborted session's idle event drives the normal finish.
  const session = run.session;
  if (session) {
    ignoringFailure(() => session.abort());
    ignoringFailure(() => session.disconnect());
  }
  ignoringFailure(() => run.client.stop());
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
  // Removed before it is settled.
  if (waiter) pendingOf(run).delete(message[idField]);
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

function answerUserInputResponse(message) {
  const waiter = waiterFor(message, "user_input_response", "requestId", (run) => run.pendingUserInputs);
  if (!waiter) return;
  log(`user_input_response matched requestId=${message.requestId}`);
  waiter.resolve(isPlainObject(message.answers) ? message.answers : {});
}

const handlers = {
  start: startRun,
  cancel: cancelRun,
  approval_response: answerApproval,
  user_input_response: answerUserInputResponse,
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
