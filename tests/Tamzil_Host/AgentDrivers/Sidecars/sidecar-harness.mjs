// Runs a sidecar program under node in a temporary folder seeded with the stub SDK modules, and
// reads its lines with deadlines.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const repository = resolve(here, "../../../..");
export const stubsFolder = join(here, "stubs");
export const stubClaude = join(stubsFolder, "bin", "claude");

// A folder holding the program and the stubs' node_modules, removed by cleanup().
export function sidecarFolder(programName) {
  const folder = mkdtempSync(join(tmpdir(), "tamzil-sidecar-test-"));
  const stem = programName.replace(/\.mjs$/, "");
  cpSync(join(repository, "Tamzil_Host/AgentDrivers/Sidecars", stem, programName), join(folder, programName));
  cpSync(join(stubsFolder, "node_modules"), join(folder, "node_modules"), { recursive: true });
  return {
    path: folder,
    program: join(folder, programName),
    record: join(folder, "record.jsonl"),
    file(name, text) {
      const path = join(folder, name);
      writeFileSync(path, text);
      return path;
    },
    calls(name) {
      if (!existsSync(this.record)) return [];
      const lines = readFileSync(this.record, "utf8").split("\n").filter(Boolean);
      return lines.map((line) => JSON.parse(line)).filter((entry) => !name || entry.call === name);
    },
    cleanup() {
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

// For what must come: generous, since it costs nothing when it comes.
const DEADLINE_MS = 30000;

export class Sidecar {
  constructor(folder, env) {
    this.lines = [];
    this.taken = new Set();
    this.stderr = "";
    this.waiters = [];
    this.child = spawn(process.execPath, [folder.program], {
      cwd: folder.path,
      env: { PATH: process.env.PATH, HOME: folder.path, TAMZIL_STUB_RECORD: folder.record, ...env },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.exited = new Promise((done) => this.child.on("exit", (code, signal) => done({ code, signal })));
    let pending = "";
    this.child.stdout.setEncoding("utf8");
    this.child.stdout.on("data", (chunk) => {
      pending += chunk;
      let end;
      while ((end = pending.indexOf("\n")) >= 0) {
        this.lines.push(JSON.parse(pending.slice(0, end)));
        pending = pending.slice(end + 1);
      }
      this.wake();
    });
    this.child.stderr.setEncoding("utf8");
    this.child.stderr.on("data", (chunk) => {
      this.stderr += chunk;
      this.wake();
    });
  }

  wake() {
    for (const waiter of [...this.waiters]) waiter();
  }

  send(message) {
    this.child.stdin.write((typeof message === "string" ? message : JSON.stringify(message)) + "\n");
  }

  // Resolves when check() gives a value; fails after the deadline. Checked on every line the
  // sidecar writes, and every few milliseconds for what it leaves in files.
  until(check, what, deadlineMs = DEADLINE_MS) {
    return new Promise((resolve, reject) => {
      const stop = () => {
        clearTimeout(timer);
        clearInterval(poll);
        this.waiters = this.waiters.filter((waiter) => waiter !== attempt);
      };
      const attempt = () => {
        const value = check();
        if (value === undefined) return;
        stop();
        resolve(value);
      };
      const timer = setTimeout(() => {
        stop();
        reject(new Error(`no ${what} within ${deadlineMs} ms; stdout: ${JSON.stringify(this.lines)}; stderr: ${this.stderr}`));
      }, deadlineMs);
      const poll = setInterval(attempt, 20);
      this.waiters.push(attempt);
      attempt();
    });
  }

  // The first line not taken yet that matches, taken.
  next(matches, what = "matching line", deadlineMs = DEADLINE_MS) {
    return this.until(
      () => {
        const index = this.lines.findIndex((line, at) => !this.taken.has(at) && matches(line));
        if (index < 0) return undefined;
        this.taken.add(index);
        return this.lines[index];
      },
      what,
      deadlineMs,
    );
  }

  ack(runId) {
    return this.next((line) => line.type === "ack" && line.runId === runId, `ack of ${runId}`);
  }

  event(runId, type) {
    return this.next(
      (line) => line.type === "event" && line.runId === runId && line.event?.type === type,
      `event ${type} of ${runId}`,
    ).then((line) => line.event);
  }

  approvalAck(approvalId, deadlineMs = DEADLINE_MS) {
    return this.next(
      (line) => line.type === "approval_ack" && line.approvalId === approvalId,
      `approval_ack ${approvalId}`,
      deadlineMs,
    );
  }

  done(runId) {
    return this.next((line) => line.type === "done" && line.runId === runId, `done of ${runId}`);
  }

  log(text) {
    return this.until(() => (this.stderr.includes(text) ? true : undefined), `log "${text}"`);
  }

  indexOf(matches) {
    return this.lines.findIndex(matches);
  }

  async close() {
    this.child.stdin.end();
    return this.exited;
  }

  kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGKILL");
  }
}

const opened = [];

// A sidecar in a fresh folder, ended and removed by closeSidecars(); prepare(folder) runs first.
export function openSidecar(programName, env, prepare = () => {}) {
  const folder = sidecarFolder(programName);
  prepare(folder);
  const sidecar = new Sidecar(folder, env);
  opened.push({ sidecar, folder });
  return { sidecar, folder };
}

export function closeSidecars() {
  for (const { sidecar, folder } of opened.splice(0)) {
    sidecar.kill();
    folder.cleanup();
  }
}

// What both programs do with the first lines: "ready", noise ignored, a start refused without a run
// id or without prompt and attachments, one with only an attachment accepted (run "r-attached"),
// and a second start of an active run refused.
export async function checkStartRules(sidecar, start, attachment) {
  for (const noise of ["  \t ", "{not json", "[1, 2", JSON.stringify({ type: "mystery" }), JSON.stringify({ type: "toString" })])
    sidecar.send(noise);
  sidecar.send({ type: "start", prompt: "no id" });
  const required = "runId and a prompt or attachment are required";
  assert.deepEqual(await sidecar.ack(""), { type: "ack", runId: "", ok: false, error: required });
  sidecar.send(start("r-empty", { prompt: "" }));
  assert.deepEqual(await sidecar.ack("r-empty"), { type: "ack", runId: "r-empty", ok: false, error: required });
  sidecar.send(start("r-attached", { prompt: "", attachments: [attachment] }));
  assert.deepEqual(await sidecar.ack("r-attached"), { type: "ack", runId: "r-attached", ok: true });
  sidecar.send(start("r-attached"));
  assert.deepEqual(await sidecar.ack("r-attached"), {
    type: "ack",
    runId: "r-attached",
    ok: false,
    error: "runId already active",
  });
  assert.deepEqual(sidecar.lines[0], { type: "ready" });
}

// The processor time a process has used so far, in seconds (Linux's /proc).
function processorSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// A line of 16 MiB (noise to the program), then a start: the start is acknowledged after well under
// 5 s of the program's processor time, where a reader that searched its whole buffer at every
// 64 KiB chunk took more than 20 s. Processor time, not the clock, so a busy machine cannot fail it.
export async function checkLongLineIsReadLinearly(sidecar, start) {
  const before = processorSeconds(sidecar.child.pid);
  sidecar.send(JSON.stringify({ type: "mystery", padding: "x".repeat(16 * 1024 * 1024) }));
  sidecar.send(start("r-after-long"));
  const ack = await sidecar.until(
    () => sidecar.lines.find((line) => line.type === "ack" && line.runId === "r-after-long"),
    "ack after the long line",
    30000,
  );
  assert.equal(ack.ok, true);
  const used = processorSeconds(sidecar.child.pid) - before;
  assert.ok(used < 5, `reading the long line took ${used} s of processor time`);
}

// The acknowledgements the program wrote for a run.
export function acksOf(sidecar, runId) {
  return sidecar.lines.filter((line) => line.type === "ack" && line.runId === runId);
}
