// The Claude sidecar program against the stub Claude Agent SDK: starts, options, approvals,
// questions, turn-end holds, cancel and exit.
import assert from "node:assert/strict";
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, test } from "node:test";

import {
  acksOf,
  checkLongLineIsReadLinearly,
  checkStartRules,
  closeSidecars,
  openSidecar,
  stubClaude,
} from "./sidecar-harness.mjs";

afterEach(closeSidecars);

function startSidecar(scenario, env = {}) {
  const scenarioEnv = scenario ? { TAMZIL_STUB_SCENARIO: JSON.stringify(scenario) } : {};
  return openSidecar("claude-sidecar.mjs", { CLAUDE_CODE_EXECUTABLE: stubClaude, ...scenarioEnv, ...env });
}

function start(runId, fields = {}) {
  return { type: "start", runId, prompt: `prompt of ${runId}`, workingDirectory: "/", modelOptions: {}, ...fields };
}

const init = (sessionId, extra = {}) => ({
  message: { type: "system", subtype: "init", session_id: sessionId, mcp_servers: [], ...extra },
});

test("writes ready first, refuses malformed and duplicate starts, and ignores noise", async () => {
  const { sidecar } = startSidecar({ steps: [{ waitForAbort: true }] });
  await checkStartRules(sidecar, start, { mediaType: "text/plain", base64: "", filename: "a" });
  assert.equal(sidecar.indexOf((line) => line.type === "done"), -1, "the first run goes on");
  assert.deepEqual(await sidecar.close(), { code: 0, signal: null }, "exits 0 with a run still active");
});

test("refuses a start when Claude Code is missing or not logged in", async (t) => {
  const cases = [
    {
      name: "auth status fails",
      env: { TAMZIL_STUB_CLAUDE_AUTH: '{"loggedIn": false}', TAMZIL_STUB_CLAUDE_AUTH_EXIT: "1" },
      error: /^Claude Code is not logged in on this Mac\. Run 'claude auth status' locally\. Command failed: .*claude auth status$/s,
    },
    {
      name: "logged out",
      env: { TAMZIL_STUB_CLAUDE_AUTH: '{"loggedIn": false}' },
      error: /^Claude Code is not logged in on this Mac\. Run 'claude auth status' locally\.$/,
    },
    {
      name: "unparsable status",
      env: { TAMZIL_STUB_CLAUDE_AUTH: "logged in" },
      error: /^Claude Code is not logged in on this Mac\. Run 'claude auth status' locally\. Unexpected token/,
    },
    {
      name: "no program anywhere",
      env: { CLAUDE_CODE_EXECUTABLE: "", PATH: "/nonexistent" },
      error: /^Claude executable not found: /,
    },
  ];
  for (const { name, env, error } of cases)
    await t.test(name, async () => {
      const { sidecar, folder } = startSidecar(undefined, env);
      sidecar.send(start("r1"));
      const ack = await sidecar.ack("r1");
      assert.equal(ack.ok, false);
      assert.match(ack.error, error);
      assert.deepEqual(folder.calls("query"), []);
      sidecar.send({ type: "cancel", runId: "r1" });
      assert.equal((await sidecar.ack("r1")).error, "no active run for runId", "no run record was made");
    });
});

test("refuses a start whose login check does not answer in time", async () => {
  const { sidecar, folder } = startSidecar(undefined, { TAMZIL_STUB_CLAUDE_AUTH_HANG: "1" });
  sidecar.send(start("r1"));
  const ack = await sidecar.until(
    () => sidecar.lines.find((line) => line.type === "ack" && line.runId === "r1"),
    "ack of r1",
    60_000,
  );
  assert.equal(ack.ok, false);
  assert.equal(ack.error, "Claude Code's login check ('claude auth status') did not answer within 15 s.");
  assert.deepEqual(folder.calls("query"), []);
});

test("finds Claude Code in ~/.local/bin when the variable is unset", async () => {
  const { sidecar, folder } = openSidecar("claude-sidecar.mjs", { PATH: "/nonexistent" }, (folder) => {
    mkdirSync(join(folder.path, ".local", "bin"), { recursive: true });
    symlinkSync(stubClaude, join(folder.path, ".local", "bin", "claude"));
  });
  sidecar.send(start("r1"));
  assert.equal((await sidecar.ack("r1")).ok, true);
  assert.equal((await sidecar.done("r1")).exitCode, 0);
  assert.equal(folder.calls("query")[0].options.pathToClaudeCodeExecutable, join(folder.path, ".local/bin/claude"));
});

test("maps runtime mode, model and model options onto the SDK options", async () => {
  const cases = [
    { start: { runtimeMode: "auto-accept-edits", model: "claude-HAIKU-4-5" }, mode: "acceptEdits" },
    { start: { runtimeMode: "auto-accept-edits", model: "claude-sonnet-4-5" }, mode: "auto" },
    { start: { runtimeMode: "auto-accept-edits" }, mode: "auto" },
    { start: { runtimeMode: "full-access" }, mode: "bypassPermissions" },
    { start: { runtimeMode: "full-access", modelOptions: { mode: "plan" } }, mode: "plan" },
    { start: { runtimeMode: "supervised" }, mode: "default" },
    { start: {}, mode: "default" },
    {
      start: { modelOptions: { reasoningLevel: "high", thinking: true, fastMode: false, contextWindow: "1m" } },
      mode: "default",
      effort: "high",
      settings: { alwaysThinkingEnabled: true, fastMode: false, "context-1m-2025-08-07": true },
    },
    { start: { modelOptions: { contextWindow: "200k", mode: "chat", colour: "blue" } }, mode: "default" },
    { start: { modelOptions: { fastMode: true } }, mode: "default", settings: { fastMode: true } },
  ];
  const { sidecar, folder } = startSidecar(undefined, { ANTHROPIC_API_KEY: "secret", CLAUDE_CODE_OAUTH_TOKEN: "t" });
  for (const [index, { start: fields }] of cases.entries()) sidecar.send(start(`case-${index}`, fields));
  for (const [index] of cases.entries()) assert.equal((await sidecar.done(`case-${index}`)).exitCode, 0);
  const optionsByPrompt = new Map(folder.calls("query").map((call) => [call.prompt, call.options]));
  for (const [index, expected] of cases.entries()) {
    const options = optionsByPrompt.get(`prompt of case-${index}`);
    const bypass = expected.mode === "bypassPermissions";
    assert.equal(options.permissionMode, expected.mode, `case ${index}`);
    assert.deepEqual(options.allowedTools, bypass ? [] : ["Read", "Glob", "Grep", "TodoWrite"], `case ${index}`);
    assert.equal(options.canUseTool, bypass ? undefined : "function", `case ${index}`);
    assert.equal(options.allowDangerouslySkipPermissions, bypass ? true : undefined, `case ${index}`);
    assert.equal(options.effort, expected.effort, `case ${index}`);
    assert.deepEqual(options.settings, expected.settings, `case ${index}`);
    assert.equal(options.model, cases[index].start.model, `case ${index}`);
  }
  const options = optionsByPrompt.get("prompt of case-0");
  assert.equal(options.includePartialMessages, true);
  assert.equal(options.maxTurns, 200);
  assert.deepEqual(options.tools, { type: "preset", preset: "claude_code" });
  assert.deepEqual(options.settingSources, ["user", "project", "local"]);
  assert.deepEqual(options.systemPrompt, { type: "preset", preset: "claude_code" });
  assert.deepEqual(options.hooks, { Stop: [{ hooks: ["function"] }] });
  assert.equal(options.abortController, "AbortController");
  assert.equal(options.cwd, "/");
  assert.equal(options.pathToClaudeCodeExecutable, stubClaude);
  assert.equal(options.resume, undefined);
  for (const name of ["ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"]) assert.ok(!options.env.includes(name), name);
  assert.ok(options.env.includes("PATH"));
});

test("passes resume, MCP servers and the system prompt, and relays every SDK message", async () => {
  const { sidecar, folder } = startSidecar({
    steps: [init("s-1"), { message: { type: "stream_event", event: { delta: "x" } } }],
  });
  const mcpServers = { tamzil: { type: "http", url: "http://127.0.0.1:1/mcp", headers: { Authorization: "Bearer t" } } };
  sidecar.send(start("r1", { sessionId: "s-1", isResumed: true, systemPrompt: "Be brief.", mcpServers, model: "m" }));
  sidecar.send(start("r2", { sessionId: "s-2", workingDirectory: "" }));
  assert.equal((await sidecar.done("r1")).exitCode, 0);
  assert.equal((await sidecar.done("r2")).exitCode, 0);
  const [first, second] = ["prompt of r1", "prompt of r2"].map(
    (prompt) => folder.calls("query").find((call) => call.prompt === prompt).options,
  );
  assert.equal(first.resume, "s-1");
  assert.equal(first.forkSession, false);
  assert.deepEqual(first.mcpServers, mcpServers);
  assert.deepEqual(first.systemPrompt, { type: "preset", preset: "claude_code", append: "Be brief." });
  assert.equal(first.model, "m");
  assert.equal(second.resume, undefined, "a session id without isResumed does not resume");
  assert.equal(second.cwd, folder.path, "no working directory: the program's own");
  assert.deepEqual(await sidecar.event("r1", "stream_event"), { type: "stream_event", event: { delta: "x" } });
});

test("builds a multimodal prompt only from image and PDF attachments with a URL", async () => {
  const { sidecar, folder } = startSidecar();
  const attachment = (mediaType, imageURL) => ({ mediaType, base64: "QUJD", filename: "f", imageURL });
  sidecar.send(
    start("multi", {
      attachments: [
        attachment("image/png", "https://files/a.png"),
        attachment("application/pdf", "https://files/b.pdf"),
        attachment("text/plain", "https://files/c.txt"),
        attachment("image/jpeg", ""),
      ],
    }),
  );
  sidecar.send(start("plain", { attachments: [attachment("text/plain", "https://files/c.txt"), attachment("image/png", "")] }));
  await sidecar.done("multi");
  await sidecar.done("plain");
  const prompts = folder.calls("query").map((call) => call.prompt);
  assert.ok(prompts.includes("prompt of plain"), "no block added: the prompt stays a string");
  const stream = prompts.find((prompt) => typeof prompt === "object").stream;
  assert.deepEqual(stream, [
    {
      type: "user",
      parent_tool_use_id: null,
      message: {
        role: "user",
        content: [
          { type: "text", text: "prompt of multi" },
          { type: "image", source: { type: "url", url: "https://files/a.png" } },
          { type: "document", source: { type: "url", url: "https://files/b.pdf" } },
        ],
      },
    },
  ]);
});

test("routes an approval to the host, acknowledges it and answers the SDK", async () => {
  const suggestions = [
    { type: "addRules", rules: [{ toolName: "Bash" }], behavior: "allow", destination: "session" },
    { type: "addRules", rules: [{ toolName: "Bash" }], behavior: "allow", destination: "localSettings" },
    { type: "addRules", rules: [{ toolName: "Bash" }], behavior: "allow", destination: "userSettings" },
  ];
  const { sidecar } = startSidecar({
    steps: [
      init("s-1"),
      { tool: { name: "Bash", input: { command: "ls -l", description: "List files" }, toolUseID: "tu-1", suggestions } },
      { tool: { name: "Edit", input: { file_path: "/a.txt" }, toolUseID: "tu-2", decisionReason: "outside the project" } },
      { tool: { name: "WebFetch", input: { url: "https://x" } } },
    ],
  });
  sidecar.send(start("r1"));
  const request = await sidecar.event("r1", "__approval_request__");
  assert.deepEqual(
    { ...request, approvalId: undefined },
    {
      type: "__approval_request__",
      approvalId: undefined,
      toolCallId: "tu-1",
      threadId: "s-1",
      toolName: "Bash",
      title: "ls -l",
      description: "List files",
      input: { command: "ls -l", description: "List files" },
    },
  );
  sidecar.send({ type: "approval_response", runId: "r1", approvalId: "nobody", approved: true, decision: "accept", reason: "" });
  assert.deepEqual(await sidecar.approvalAck("nobody"), { type: "approval_ack", approvalId: "nobody", ok: false, error: "unmatched" });
  await sidecar.log(`approval_response UNMATCHED runId=r1 approvalId=nobody runActive=true pending=[${request.approvalId}]`);

  const respond = (approvalId, approved, decision, reason = "") =>
    sidecar.send({ type: "approval_response", runId: "r1", approvalId, approved, decision, reason });
  respond(request.approvalId, true, "acceptForSession");
  assert.deepEqual(await sidecar.approvalAck(request.approvalId), { type: "approval_ack", approvalId: request.approvalId, ok: true });
  const resolved = await sidecar.event("r1", "__approval_resolved__");
  assert.deepEqual(resolved, {
    type: "__approval_resolved__",
    approvalId: request.approvalId,
    toolCallId: "tu-1",
    threadId: "s-1",
    decision: "acceptForSession",
    approved: true,
  });
  assert.ok(
    sidecar.indexOf((line) => line.type === "approval_ack" && line.ok) <
      sidecar.indexOf((line) => line.event?.type === "__approval_resolved__"),
    "the ack comes before the resolved event",
  );
  await sidecar.log(`approval_response matched approvalId=${request.approvalId} decision=acceptForSession`);
  assert.deepEqual((await sidecar.event("r1", "stub_tool_result")).result, {
    behavior: "allow",
    updatedInput: { command: "ls -l", description: "List files" },
    toolUseID: "tu-1",
    updatedPermissions: [suggestions[0]],
  });
  respond(request.approvalId, true, "accept");
  assert.equal((await sidecar.approvalAck(request.approvalId)).error, "unmatched", "a second answer finds no waiter");

  const edit = await sidecar.event("r1", "__approval_request__");
  assert.equal(edit.title, "/a.txt");
  assert.equal(edit.description, "outside the project");
  respond(edit.approvalId, false, "decline", "not that file");
  assert.deepEqual((await sidecar.event("r1", "stub_tool_result")).result, {
    behavior: "deny",
    message: "not that file",
    toolUseID: "tu-2",
  });
  assert.equal((await sidecar.event("r1", "__approval_resolved__")).approved, false);

  const fetch = await sidecar.event("r1", "__approval_request__");
  assert.equal(fetch.title, "WebFetch");
  assert.equal(fetch.description, "WebFetch requires approval");
  assert.match(fetch.toolCallId, /^tool-[0-9a-f-]{36}$/);
  respond(fetch.approvalId, false, "");
  assert.deepEqual((await sidecar.event("r1", "stub_tool_result")).result, {
    behavior: "deny",
    message: "User declined this action",
    toolUseID: fetch.toolCallId,
  });
  assert.equal((await sidecar.done("r1")).exitCode, 0);
});

test("an accept for the session without session suggestions adds no permissions", async () => {
  const suggestions = [{ type: "addRules", rules: [{ toolName: "Read" }], behavior: "allow", destination: "projectSettings" }];
  const { sidecar } = startSidecar({ steps: [{ tool: { name: "Read", input: { file_path: "/x" }, toolUseID: "tu", suggestions } }] });
  sidecar.send(start("r1", { sessionId: "hint" }));
  const request = await sidecar.event("r1", "__approval_request__");
  assert.equal(request.threadId, "hint", "before init the thread id is the session hint");
  assert.equal(request.title, "/x");
  sidecar.send({ type: "approval_response", runId: "r1", approvalId: request.approvalId, approved: true, decision: "acceptForSession", reason: "" });
  assert.deepEqual((await sidecar.event("r1", "stub_tool_result")).result, {
    behavior: "allow",
    updatedInput: { file_path: "/x" },
    toolUseID: "tu",
  });
});

test("a cancel aborts a waiting approval, and a later answer is unmatched", async () => {
  const { sidecar } = startSidecar({ steps: [{ tool: { name: "Bash", input: { command: "rm -rf build" } } }, { waitForAbort: true }] });
  sidecar.send(start("r1"));
  assert.equal((await sidecar.ack("r1")).ok, true);
  const request = await sidecar.event("r1", "__approval_request__");
  assert.equal(request.threadId, "r1", "no session yet: the run id");
  sidecar.send({ type: "cancel", runId: "r1" });
  assert.deepEqual(await sidecar.ack("r1"), { type: "ack", runId: "r1", ok: true });
  assert.equal((await sidecar.event("r1", "stub_tool_result")).error, "Claude tool request was cancelled");
  sidecar.send({ type: "approval_response", runId: "r1", approvalId: request.approvalId, approved: true, decision: "accept", reason: "" });
  assert.equal((await sidecar.approvalAck(request.approvalId)).error, "unmatched");
  await sidecar.log(`runActive=false pending=[]`);
  assert.deepEqual(await sidecar.event("r1", "__error__"), { type: "__error__", message: "Claude Code process aborted by user" });
  assert.deepEqual(await sidecar.done("r1"), {
    type: "done",
    runId: "r1",
    exitCode: 1,
    error: "Claude Code process aborted by user",
  });
  sidecar.send({ type: "cancel", runId: "r1" });
  assert.deepEqual(await sidecar.ack("r1"), { type: "ack", runId: "r1", ok: false, error: "no active run for runId" });
  assert.equal(sidecar.indexOf((line) => line.event?.type === "__approval_resolved__"), -1);
});

test("a cancelled run that ends normally is done with exit code 0", async () => {
  const { sidecar } = startSidecar({ steps: [{ waitForAbort: true, then: "end" }] });
  sidecar.send(start("r1"));
  await sidecar.ack("r1");
  sidecar.send({ type: "cancel", runId: "r1" });
  await sidecar.ack("r1");
  assert.deepEqual(await sidecar.done("r1"), { type: "done", runId: "r1", exitCode: 0 });
});

test("a repeated cancel while the run ends writes nothing, and the run ends with its own done", async () => {
  const { sidecar } = startSidecar({ steps: [{ waitForAbort: true, afterMs: 300 }] });
  sidecar.send(start("r1"));
  await sidecar.ack("r1");
  sidecar.send({ type: "cancel", runId: "r1" });
  sidecar.send({ type: "cancel", runId: "r1" });
  assert.deepEqual(await sidecar.done("r1"), {
    type: "done",
    runId: "r1",
    exitCode: 1,
    error: "Claude Code process aborted by user",
  });
  assert.deepEqual(acksOf(sidecar, "r1"), [
    { type: "ack", runId: "r1", ok: true },
    { type: "ack", runId: "r1", ok: true },
  ]);
});

test("reads a very long line in time linear in its length", async () => {
  const { sidecar } = startSidecar({ steps: [{ waitForAbort: true }] });
  await checkLongLineIsReadLinearly(sidecar, start);
});

test("asks the user the agent's questions and hands the answers back", async () => {
  const questions = [{ question: "Which?", header: "Pick", options: [{ label: "A" }, { label: "B" }], multiSelect: false }];
  const { sidecar } = startSidecar({
    steps: [init("s-q"), { tool: { name: "AskUserQuestion", input: { questions }, toolUseID: "tu-q" } }],
  });
  sidecar.send(start("r1"));
  const request = await sidecar.event("r1", "__user_input_request__");
  assert.deepEqual(
    { ...request, requestId: undefined },
    { type: "__user_input_request__", requestId: undefined, toolCallId: "tu-q", threadId: "s-q", questions },
  );
  sidecar.send({ type: "user_input_response", runId: "r1", requestId: "other", answers: { Which: "A" } });
  await sidecar.log(`user_input_response UNMATCHED runId=r1 requestId=other runActive=true pending=[${request.requestId}]`);
  sidecar.send({ type: "user_input_response", runId: "r1", requestId: request.requestId, answers: { "Which?": "B" } });
  await sidecar.log(`user_input_response matched requestId=${request.requestId}`);
  assert.deepEqual(await sidecar.event("r1", "__user_input_resolved__"), {
    type: "__user_input_resolved__",
    requestId: request.requestId,
    toolCallId: "tu-q",
    threadId: "s-q",
    status: "success",
    answers: { "Which?": "B" },
  });
  assert.deepEqual((await sidecar.event("r1", "stub_tool_result")).result, {
    behavior: "allow",
    updatedInput: { questions, answers: { "Which?": "B" } },
    toolUseID: "tu-q",
  });
  await sidecar.done("r1");
  assert.equal(sidecar.lines.filter((line) => line.type === "approval_ack").length, 0, "questions are not acknowledged");
});

test("holds the turn's end ten times while background work is live, then releases it", async () => {
  const tasks = [
    { id: "b1", type: "local_bash", status: "running", description: "npm test", command: "npm test" },
    { id: "b2", type: "monitor", status: "running" },
  ];
  const { sidecar } = startSidecar({
    steps: [{ stop: { background_tasks: tasks }, times: 20 }, { stop: { background_tasks: [] } }],
  });
  sidecar.send(start("r1"));
  const reason =
    "Background work is still running: npm test, monitor. Wait for it to finish, then report the result. Do not end your turn until it settles.";
  for (let hold = 0; hold < 10; hold += 1) {
    assert.deepEqual(await sidecar.next((line) => line.type === "background_tasks"), {
      type: "background_tasks",
      runId: "r1",
      tasks,
      stopBlocks: hold,
    });
    assert.deepEqual((await sidecar.event("r1", "stub_stop_result")).result, { decision: "block", reason });
  }
  assert.equal((await sidecar.next((line) => line.type === "background_tasks")).stopBlocks, 10);
  assert.deepEqual((await sidecar.event("r1", "stub_stop_result")).result, {});
  await sidecar.log("[claude-sidecar] releasing turn with 2 background task(s) still live (blocks=10, elapsedMs=");
  assert.deepEqual(await sidecar.next((line) => line.type === "background_tasks"), {
    type: "background_tasks",
    runId: "r1",
    tasks: [],
    stopBlocks: 10,
  });
  assert.deepEqual((await sidecar.event("r1", "stub_stop_result")).result, {});
  assert.equal((await sidecar.done("r1")).exitCode, 0);
});

test("logs MCP servers and a forked resume, and names the session once", async () => {
  const servers = [
    { name: "tamzil", status: "connected" },
    { name: "docs", status: "failed" },
  ];
  const { sidecar, folder } = startSidecar({
    steps: [init("s-new", { mcp_servers: servers }), init("s-new"), { message: { type: "result", subtype: "success" } }],
  });
  sidecar.send(start("r1", { sessionId: "s-old", isResumed: true, chatTitle: "  Fix the build  ", workingDirectory: "/tmp" }));
  await sidecar.log("[claude-sidecar] mcp servers: tamzil=connected docs=failed\n");
  await sidecar.log("[claude-sidecar] resume FORKED: requested s-old (cwd=/tmp) but SDK returned s-new\n");
  await sidecar.done("r1");
  assert.deepEqual(
    folder.calls("renameSession").map(({ sessionId, title, options }) => [sessionId, title, options]),
    [["s-old", "Fix the build", { dir: "/tmp" }]],
    "asked once, as soon as a session id was known",
  );
});

test("names a new session when init brings its id, never for a blank title, and logs a failed rename", async () => {
  const { sidecar, folder } = startSidecar({ steps: [init("s-9")], renameError: "no such session" });
  sidecar.send(start("titled", { chatTitle: "Title" }));
  sidecar.send(start("blank", { chatTitle: "   ", sessionId: "s-blank" }));
  await sidecar.done("titled");
  await sidecar.done("blank");
  await sidecar.log("[claude-sidecar] renameSession failed for s-9: no such session\n");
  assert.deepEqual(
    folder.calls("renameSession").map((call) => call.title),
    ["Title"],
  );
  assert.ok(!sidecar.stderr.includes("FORKED"), "a session id without isResumed is no resume");
});

test("a failing query ends the run with __error__ and done exit code 1", async () => {
  const { sidecar } = startSidecar({ steps: [init("s-1"), { throw: "model overloaded" }] });
  sidecar.send(start("r1"));
  await sidecar.event("r1", "system");
  assert.deepEqual(await sidecar.event("r1", "__error__"), { type: "__error__", message: "model overloaded" });
  assert.deepEqual(await sidecar.done("r1"), { type: "done", runId: "r1", exitCode: 1, error: "model overloaded" });
  assert.equal(sidecar.lines.filter((line) => line.type === "done").length, 1);
  assert.deepEqual(await sidecar.close(), { code: 0, signal: null });
});

test("an approval still waiting when the turn ends is abandoned without a further line", async () => {
  const { sidecar, folder } = startSidecar({ steps: [{ tool: { name: "Bash", input: { command: "make" } }, detached: true }] });
  sidecar.send(start("r1"));
  const request = await sidecar.event("r1", "__approval_request__");
  assert.deepEqual(await sidecar.done("r1"), { type: "done", runId: "r1", exitCode: 0 });
  await sidecar.until(() => folder.calls("toolResult")[0], "the SDK's answer");
  assert.deepEqual(folder.calls("toolResult"), [{ call: "toolResult", error: "Claude run finished" }]);
  respond(sidecar, request.approvalId);
  assert.equal((await sidecar.approvalAck(request.approvalId)).error, "unmatched");
  assert.equal(sidecar.indexOf((line) => line.event?.type === "__approval_resolved__"), -1);
});

function respond(sidecar, approvalId) {
  sidecar.send({ type: "approval_response", runId: "r1", approvalId, approved: true, decision: "accept", reason: "" });
}

test("a stub that holds the event loop delays the approval's acknowledgement", async () => {
  let release;
  const { sidecar, folder } = openSidecar("claude-sidecar.mjs", { CLAUDE_CODE_EXECUTABLE: stubClaude }, (made) => {
    release = join(made.path, "release-hold");
    const steps = [{ tool: { name: "Bash", input: { command: "make" } }, detached: true }, { blockUntil: release }];
    made.file("stub-scenario.json", JSON.stringify({ steps }));
  });
  sidecar.send(start("r1"));
  const request = await sidecar.event("r1", "__approval_request__");
  await sidecar.until(() => folder.calls("hold")[0], "the hold");
  respond(sidecar, request.approvalId);
  // Held, the sidecar does not read the answer: no acknowledgement comes meanwhile.
  await assert.rejects(sidecar.approvalAck(request.approvalId, 300), /no approval_ack/);
  writeFileSync(release, "");
  const ack = await sidecar.approvalAck(request.approvalId);
  assert.equal(ack.ok, false, "read only after the turn ended");
  assert.deepEqual(
    folder.calls("hold").map((call) => call.state),
    ["started", "ended"],
    "acknowledged after the hold ended",
  );
});
