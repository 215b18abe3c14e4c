// The Copilot sidecar program against the stub Copilot SDK: starts, session configuration,
// automatic and routed approvals, questions, cancel, failures and exit.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, test } from "node:test";

import { acksOf, checkLongLineIsReadLinearly, checkStartRules, closeSidecars, openSidecar } from "./sidecar-harness.mjs";

afterEach(closeSidecars);

function startSidecar(scenario) {
  return openSidecar("copilot-sidecar.mjs", scenario ? { TAMZIL_STUB_SCENARIO: JSON.stringify(scenario) } : {});
}

function start(runId, fields = {}) {
  return { type: "start", runId, prompt: `prompt of ${runId}`, workingDirectory: `/work/${runId}`, ...fields };
}

function configOf(folder, runId) {
  const call = folder.calls().find((entry) => entry.config?.workingDirectory === `/work/${runId}`);
  return call?.config;
}

const respond = (sidecar, runId, approvalId, approved, decision, reason = "") =>
  sidecar.send({ type: "approval_response", runId, approvalId, approved, decision, reason });

test("writes ready first, refuses malformed and duplicate starts, and exits 0 when input ends", async () => {
  const { sidecar, folder } = startSidecar({ end: "none" });
  const attachment = { type: "blob", data: "QUJD", mimeType: "image/png", displayName: "a.png" };
  await checkStartRules(sidecar, start, attachment);
  await sidecar.until(() => folder.calls("send")[0], "send");
  assert.deepEqual(folder.calls("send")[0].options, { prompt: "", attachments: [attachment] });
  assert.equal(sidecar.indexOf((line) => line.type === "done"), -1);
  assert.deepEqual(await sidecar.close(), { code: 0, signal: null });
});

test("creates a session with the start's settings, relays its events and finishes at idle", async () => {
  const { sidecar, folder } = startSidecar({
    sessionId: "cs-1",
    steps: [{ event: { type: "assistant.message", data: { content: "hi" } } }],
  });
  const mcpServers = { tamzil: { type: "http", url: "http://127.0.0.1:1/mcp", headers: { Authorization: "Bearer t" } } };
  sidecar.send(
    start("r1", { model: "gpt-5", mcpServers, systemPrompt: "You are the host's agent.", githubToken: "gho_x", sessionId: "old" }),
  );
  assert.equal((await sidecar.ack("r1")).ok, true);
  assert.deepEqual(await sidecar.event("r1", "session.start"), { type: "session.start", data: { sessionId: "cs-1" } });
  assert.deepEqual(await sidecar.event("r1", "__init__"), { type: "__init__", sessionId: "cs-1" });
  assert.deepEqual(await sidecar.event("r1", "assistant.message"), { type: "assistant.message", data: { content: "hi" } });
  await sidecar.event("r1", "session.idle");
  assert.deepEqual(await sidecar.done("r1"), { type: "done", runId: "r1", exitCode: 0 });
  assert.deepEqual(
    folder.calls().map((entry) => entry.call),
    ["client", "start", "createSession", "send", "disconnect", "stop"],
    "no model list without an effort; a session id without isResumed creates",
  );
  assert.deepEqual(folder.calls("client")[0].options, { logLevel: "error", cwd: "/work/r1", gitHubToken: "gho_x" });
  assert.deepEqual(configOf(folder, "r1"), {
    streaming: true,
    workingDirectory: "/work/r1",
    onEvent: "function",
    onPermissionRequest: "function",
    onUserInputRequest: "function",
    model: "gpt-5",
    mcpServers,
    toolSearch: { enabled: false },
    systemMessage: { mode: "customize", sections: { identity: { action: "replace", content: "You are the host's agent." } } },
  });
  assert.deepEqual(folder.calls("send")[0].options, { prompt: "prompt of r1" });
});

test("resumes a named session and leaves out what the start does not give", async () => {
  const { sidecar, folder } = startSidecar();
  sidecar.send(start("r1", { sessionId: "cs-old", isResumed: true, githubToken: "" }));
  assert.deepEqual(await sidecar.event("r1", "__init__"), { type: "__init__", sessionId: "cs-old" });
  await sidecar.done("r1");
  const resume = folder.calls("resumeSession")[0];
  assert.equal(resume.sessionId, "cs-old");
  assert.deepEqual(Object.keys(resume.config).sort(), [
    "onEvent",
    "onPermissionRequest",
    "onUserInputRequest",
    "streaming",
    "workingDirectory",
  ]);
  assert.deepEqual(folder.calls("client")[0].options, { logLevel: "error", cwd: "/work/r1" });
});

test("passes a reasoning effort only when the named model lists it", async () => {
  const { sidecar, folder } = startSidecar({
    models: [
      { id: "gpt-5", supportedReasoningEfforts: ["low", "high"] },
      { id: "gpt-4.1", supportedReasoningEfforts: [] },
      { id: "claude-sonnet-4.5" },
    ],
  });
  const cases = [
    { runId: "listed", model: "gpt-5", reasoningEffort: "high", expected: "high" },
    { runId: "unlisted-level", model: "gpt-5", reasoningEffort: "xhigh", expected: undefined },
    { runId: "no-efforts", model: "gpt-4.1", reasoningEffort: "low", expected: undefined },
    { runId: "no-list", model: "claude-sonnet-4.5", reasoningEffort: "low", expected: undefined },
    { runId: "unknown-model", model: "gpt-9", reasoningEffort: "high", expected: undefined },
    { runId: "no-model", reasoningEffort: "high", expected: undefined },
  ];
  for (const { runId, model, reasoningEffort } of cases) sidecar.send(start(runId, { model, reasoningEffort }));
  for (const { runId } of cases) assert.equal((await sidecar.done(runId)).exitCode, 0);
  for (const { runId, expected } of cases) assert.equal(configOf(folder, runId).reasoningEffort, expected, runId);
  assert.equal(folder.calls("listModels").length, cases.length - 1, "no model: no list asked for");
});

test("a failing model list is logged and the effort left out", async () => {
  const { sidecar, folder } = startSidecar({ listModelsError: "Not authenticated" });
  sidecar.send(start("r1", { model: "gpt-5", reasoningEffort: "high" }));
  await sidecar.log("[copilot-sidecar] listModels failed, skipping reasoningEffort=high: Not authenticated\n");
  assert.equal((await sidecar.done("r1")).exitCode, 0);
  assert.equal(configOf(folder, "r1").reasoningEffort, undefined);
});

test("approves by permission mode without asking, and asks with a title by kind otherwise", async () => {
  const kinds = [
    ["shell", "Run a shell command"],
    ["write", "Write to a file"],
    ["read", "Read a file"],
    ["url", "Fetch a URL"],
    ["mcp", "Use an MCP tool"],
    ["memory", "Update memory"],
    ["hook", "Run a hook"],
    ["custom-tool", "Use a tool"],
    ["telepathy", "Approve telepathy"],
    [undefined, "Approve tool"],
  ];
  const steps = kinds.map(([kind], index) => ({
    permission: { ...(kind && { kind }), ...(index === 0 && { toolCallId: "call-0" }), n: index },
  }));
  const modes = [
    { permissionMode: "full-access", asked: [] },
    { permissionMode: "auto-accept-edits", asked: kinds.filter(([kind]) => kind !== "read" && kind !== "write") },
    { permissionMode: "supervised", asked: kinds },
    { permissionMode: undefined, asked: kinds },
  ];
  const { sidecar } = startSidecar({ steps });
  for (const [index, { permissionMode }] of modes.entries()) sidecar.send(start(`m${index}`, { permissionMode }));
  for (const [index, { asked }] of modes.entries()) {
    const runId = `m${index}`;
    for (const [step, [kind]] of kinds.entries()) {
      const question = asked.find(([askedKind]) => askedKind === kind);
      if (question) {
        const request = await sidecar.event(runId, "__approval_request__");
        const expectedKind = kind ?? "tool";
        assert.deepEqual(
          { ...request, approvalId: undefined, toolCallId: undefined },
          {
            type: "__approval_request__",
            approvalId: undefined,
            toolCallId: undefined,
            threadId: "stub-copilot-session",
            toolName: expectedKind,
            title: question[1],
            description: `Copilot requested permission: ${expectedKind}`,
            input: steps[step].permission,
          },
        );
        assert.match(request.toolCallId, step === 0 ? /^call-0$/ : /^tool-[0-9a-f-]{36}$/);
        respond(sidecar, runId, request.approvalId, true, "accept");
      }
      assert.deepEqual((await sidecar.event(runId, "stub.permission_result")).data, { result: { kind: "approve-once" } });
    }
    assert.equal((await sidecar.done(runId)).exitCode, 0);
  }
  for (const [index, { asked }] of modes.entries())
    assert.equal(
      sidecar.lines.filter((line) => line.runId === `m${index}` && line.event?.type === "__approval_request__").length,
      asked.length,
    );
});

test("answers the SDK by the host's decision", async () => {
  const cases = [
    { approved: true, decision: "acceptForSession", result: { kind: "approve-for-session" }, resolved: "acceptForSession" },
    { approved: true, decision: "accept", result: { kind: "approve-once" }, resolved: "accept" },
    { approved: true, decision: "", result: { kind: "approve-once" }, resolved: "accept" },
    { approved: false, decision: "acceptForSession", reason: "no", result: { kind: "reject", feedback: "no" }, resolved: "acceptForSession" },
    { approved: false, decision: "", result: { kind: "reject", feedback: "User declined this action" }, resolved: "decline" },
    { approved: true, decision: "decline", reason: "changed my mind", result: { kind: "reject", feedback: "changed my mind" }, resolved: "decline" },
  ];
  const { sidecar } = startSidecar({ steps: cases.map(() => ({ permission: { kind: "shell", toolCallId: "c" } })) });
  sidecar.send(start("r1"));
  for (const { approved, decision, reason, result, resolved } of cases) {
    const request = await sidecar.event("r1", "__approval_request__");
    respond(sidecar, "r1", request.approvalId, approved, decision, reason);
    assert.deepEqual(await sidecar.approvalAck(request.approvalId), { type: "approval_ack", approvalId: request.approvalId, ok: true });
    assert.deepEqual(await sidecar.event("r1", "__approval_resolved__"), {
      type: "__approval_resolved__",
      approvalId: request.approvalId,
      toolCallId: "c",
      threadId: "stub-copilot-session",
      decision: resolved,
      approved: result.kind !== "reject",
    });
    assert.deepEqual((await sidecar.event("r1", "stub.permission_result")).data.result, result, JSON.stringify({ approved, decision }));
    respond(sidecar, "r1", request.approvalId, true, "accept");
    assert.equal((await sidecar.approvalAck(request.approvalId)).error, "unmatched", "a second answer finds no waiter");
  }
  await sidecar.log(`[copilot-sidecar] approval_response UNMATCHED runId=r1 approvalId=`);
  await sidecar.log(`[copilot-sidecar] approval_response matched approvalId=`);
  assert.equal((await sidecar.done("r1")).exitCode, 0);
});

test("asks the SDK's question as one host question and tells whether the answer was free", async () => {
  const cases = [
    { request: { question: "Which branch?", choices: ["main", "dev"] }, answer: "dev", wasFreeform: false, allowFreeform: true },
    { request: { question: "Which branch?", choices: ["main"], allowFreeform: false }, answer: "release", wasFreeform: true, allowFreeform: false },
    { request: { choices: "not a list" }, answer: 42, wasFreeform: true, allowFreeform: true },
  ];
  const { sidecar } = startSidecar({ sessionId: "cs-q", steps: cases.map(({ request }) => ({ userInput: request })) });
  sidecar.send(start("r1"));
  for (const { request, answer, wasFreeform, allowFreeform } of cases) {
    const event = await sidecar.event("r1", "__user_input_request__");
    const choices = Array.isArray(request.choices) ? request.choices : [];
    assert.deepEqual(event, {
      type: "__user_input_request__",
      requestId: event.requestId,
      toolCallId: `ask-${event.requestId}`,
      threadId: "cs-q",
      questions: [
        {
          id: "answer",
          header: "Copilot",
          question: request.question ?? "",
          options: choices.map((label) => ({ label, description: "" })),
          allowFreeform,
        },
      ],
    });
    sidecar.send({ type: "user_input_response", runId: "r1", requestId: "stranger", answers: { answer: "x" } });
    await sidecar.log(`[copilot-sidecar] user_input_response UNMATCHED runId=r1 requestId=stranger runActive=true pending=[${event.requestId}]`);
    sidecar.send({ type: "user_input_response", runId: "r1", requestId: event.requestId, answers: { answer } });
    assert.deepEqual(await sidecar.event("r1", "__user_input_resolved__"), {
      type: "__user_input_resolved__",
      requestId: event.requestId,
      toolCallId: `ask-${event.requestId}`,
      threadId: "cs-q",
      status: "success",
      answers: { answer: String(answer) },
    });
    assert.deepEqual((await sidecar.event("r1", "stub.user_input_result")).data.result, { answer: String(answer), wasFreeform });
  }
  await sidecar.done("r1");
});

test("a cancel rejects a waiting approval, stops the session and the run still ends with done", async () => {
  const { sidecar, folder } = startSidecar({ steps: [{ permission: { kind: "shell" } }, { waitForAbort: true }] });
  sidecar.send(start("r1"));
  assert.equal((await sidecar.ack("r1")).ok, true);
  const request = await sidecar.event("r1", "__approval_request__");
  sidecar.send({ type: "cancel", runId: "r1" });
  assert.deepEqual(await sidecar.ack("r1"), { type: "ack", runId: "r1", ok: true });
  assert.deepEqual((await sidecar.event("r1", "stub.permission_result")).data.result, {
    kind: "reject",
    feedback: "Copilot run cancelled",
  });
  respond(sidecar, "r1", request.approvalId, true, "accept");
  assert.equal((await sidecar.approvalAck(request.approvalId)).error, "unmatched");
  assert.deepEqual(await sidecar.done("r1"), { type: "done", runId: "r1", exitCode: 0 });
  const calls = folder.calls().map((entry) => entry.call);
  assert.deepEqual(calls.slice(calls.indexOf("abort")), ["abort", "disconnect", "stop", "disconnect", "stop"]);
  sidecar.send({ type: "cancel", runId: "r1" });
  assert.deepEqual(await sidecar.ack("r1"), { type: "ack", runId: "r1", ok: false, error: "no active run for runId" });
});

test("a question waiting at cancel is answered empty and free", async () => {
  const { sidecar } = startSidecar({ steps: [{ userInput: { question: "Go?", choices: ["yes"] } }] });
  sidecar.send(start("r1"));
  await sidecar.ack("r1");
  await sidecar.event("r1", "__user_input_request__");
  sidecar.send({ type: "cancel", runId: "r1" });
  assert.deepEqual((await sidecar.event("r1", "stub.user_input_result")).data.result, { answer: "", wasFreeform: true });
  await sidecar.done("r1");
});

test("every failure after the ack ends the run with __error__ and done exit code 1", async (t) => {
  const cases = [
    { name: "client start", scenario: { startError: "copilot not found" }, error: "copilot not found" },
    { name: "session creation", scenario: { createError: "bad model" }, error: "bad model" },
    { name: "send", scenario: { sendError: "closed" }, error: "closed" },
    {
      name: "session error",
      scenario: { end: "error", errorMessage: "No GitHub OAuth token or Copilot HMAC key provided" },
      error: "No GitHub OAuth token or Copilot HMAC key provided",
    },
    { name: "session error without text", scenario: { end: "error", errorMessage: "" }, error: "Copilot session error" },
  ];
  for (const { name, scenario, error } of cases)
    await t.test(name, async () => {
      const { sidecar } = startSidecar(scenario);
      sidecar.send(start("r1"));
      assert.equal((await sidecar.ack("r1")).ok, true);
      assert.deepEqual(await sidecar.event("r1", "__error__"), { type: "__error__", message: error });
      assert.deepEqual(await sidecar.done("r1"), { type: "done", runId: "r1", exitCode: 1, error });
      assert.equal(sidecar.lines.filter((line) => line.type === "done").length, 1);
    });
});

test("requests still waiting when the session fails are answered as ended", async () => {
  const { sidecar } = startSidecar({
    steps: [
      { permission: { kind: "shell" }, detached: true },
      { userInput: { question: "Go?", choices: ["yes"] }, detached: true },
    ],
    end: "error",
    errorMessage: "quota exceeded",
  });
  sidecar.send(start("r1"));
  const request = await sidecar.event("r1", "__approval_request__");
  await sidecar.event("r1", "__user_input_request__");
  assert.deepEqual(await sidecar.done("r1"), { type: "done", runId: "r1", exitCode: 1, error: "quota exceeded" });
  assert.deepEqual((await sidecar.event("r1", "stub.permission_result")).data.result, {
    kind: "reject",
    feedback: "Copilot run ended",
  });
  assert.deepEqual((await sidecar.event("r1", "stub.user_input_result")).data.result, { answer: "", wasFreeform: true });
  respond(sidecar, "r1", request.approvalId, true, "accept");
  assert.equal((await sidecar.approvalAck(request.approvalId)).error, "unmatched");
  assert.equal(sidecar.indexOf((line) => line.event?.type === "__approval_resolved__"), -1);
});

test("a cancel while the session is being made keeps the prompt from being sent", async () => {
  let made;
  const { sidecar, folder } = openSidecar("copilot-sidecar.mjs", {}, (prepared) => {
    made = join(prepared.path, "session-made");
    prepared.file("stub-scenario.json", JSON.stringify({ createUntil: made }));
  });
  sidecar.send(start("r1"));
  assert.equal((await sidecar.ack("r1")).ok, true);
  await sidecar.until(() => folder.calls("createSession")[0], "createSession");
  sidecar.send({ type: "cancel", runId: "r1" });
  assert.deepEqual(await sidecar.ack("r1"), { type: "ack", runId: "r1", ok: true });
  // The session is made only once the cancel has been read.
  writeFileSync(made, "");
  assert.deepEqual(await sidecar.done("r1"), { type: "done", runId: "r1", exitCode: 0 });
  assert.deepEqual(folder.calls("send"), []);
});

test("a repeated cancel while the run ends writes nothing, and the run ends with its own done", async () => {
  const { sidecar } = startSidecar({ steps: [{ waitForAbort: true }, { sleepMs: 300 }] });
  sidecar.send(start("r1"));
  await sidecar.ack("r1");
  sidecar.send({ type: "cancel", runId: "r1" });
  sidecar.send({ type: "cancel", runId: "r1" });
  assert.deepEqual(await sidecar.done("r1"), { type: "done", runId: "r1", exitCode: 0 });
  assert.deepEqual(acksOf(sidecar, "r1"), [
    { type: "ack", runId: "r1", ok: true },
    { type: "ack", runId: "r1", ok: true },
  ]);
});

test("reads a very long line in time linear in its length", async () => {
  const { sidecar } = startSidecar({ end: "none" });
  await checkLongLineIsReadLinearly(sidecar, start);
});
