#!/usr/bin/env node
// A stand-in for `cursor-agent acp`: answers the host's Agent Client Protocol
// requests as ~/cursor-script.json says and logs every line it receives to ~/received.
//
// The script: {"methods": {"<method>": {"steps": [...], "answer": {"result": …} | {"error": …}, "hold": true,
//                                       "exit": code (exits so right after the answer)}},
//              "stderr": "text", "cancelStopReason": "cancelled"}
// Steps run before the answer: {"send": message}, {"raw": "text", "times": n (default 1)}, {"await": id} (the host's
// answer to one of the agent's requests), {"sleep": ms}, {"closeInput": true} (nothing more is read),
// {"pauseInput": true} and {"resumeInput": true} (reading stops and goes on; the pipe fills meanwhile),
// {"awaitFile": "name"} (until ~/name exists), {"exitLeavingInputOpen": true} (exits 0 at once while a
// child it leaves behind keeps standard input open, unread). A held request is never answered,
// except a held session/prompt, answered with cancelStopReason when session/cancel comes.
'use strict';
const childProcess = require('child_process');
const fs = require('fs');
const net = require('net');
const readline = require('readline');

const home = process.env.HOME;
const scriptFile = `${home}/cursor-script.json`;
const script = fs.existsSync(scriptFile) ? JSON.parse(fs.readFileSync(scriptFile, 'utf8')) : {};
fs.writeFileSync(`${home}/cursor-args`, process.argv.slice(2).join(' '));
fs.writeFileSync(`${home}/cursor-env`, JSON.stringify(process.env));

const defaults = {
  initialize: { protocolVersion: 1, agentCapabilities: {} },
  'session/new': { sessionId: 'sess-new' },
  'session/prompt': { stopReason: 'end_turn' },
};
const answered = new Map();
const waiters = new Map();
let heldPrompt;
let pausedKeepAlive;

function send(message) {
  process.stdout.write(`${JSON.stringify(message)}\n`);
}

function answerOf(id) {
  const key = JSON.stringify(id);
  if (answered.has(key)) return Promise.resolve(answered.get(key));
  return new Promise((resolve) => waiters.set(key, resolve));
}

async function runSteps(steps) {
  for (const step of steps || []) {
    if (step.send !== undefined) send(step.send);
    if (step.raw !== undefined) for (let time = 0; time < (step.times || 1); time++) process.stdout.write(step.raw);
    if (step.await !== undefined) await answerOf(step.await);
    if (step.sleep !== undefined) await new Promise((resolve) => setTimeout(resolve, step.sleep));
    if (step.closeInput) {
      lines.removeAllListeners('close');
      input.destroy();
    }
    // A paused input keeps nothing going: a timer keeps the agent alive meanwhile, as its reading did.
    if (step.pauseInput) {
      input.pause();
      pausedKeepAlive = setInterval(() => {}, 1000);
    }
    if (step.resumeInput) {
      input.resume();
      clearInterval(pausedKeepAlive);
    }
    if (step.awaitFile !== undefined) {
      while (!fs.existsSync(`${home}/${step.awaitFile}`)) await new Promise((resolve) => setTimeout(resolve, 20));
    }
    if (step.exitLeavingInputOpen) {
      childProcess.spawn('sleep', ['20'], { stdio: [inputFd, 'ignore', 'ignore'] }).unref();
      process.exit(0);
    }
  }
}

async function handleRequest(message) {
  const plan = (script.methods || {})[message.method] || {};
  await runSteps(plan.steps);
  if (plan.hold) {
    if (message.method === 'session/prompt') heldPrompt = message.id;
    return;
  }
  const answer = plan.answer !== undefined ? plan.answer : { result: defaults[message.method] || {} };
  send({ jsonrpc: '2.0', id: message.id, ...answer });
  if (plan.exit !== undefined) process.exit(plan.exit);
}

if (script.stderr) process.stderr.write(script.stderr);

// Standard input is read through a descriptor of its own: libuv never closes
// descriptors 0 to 2, and closeInput must leave the host writing to a pipe nobody reads.
const inputFd = fs.openSync('/proc/self/fd/0', 'r');
fs.closeSync(0);
const input = new net.Socket({ fd: inputFd, readable: true, writable: false });
const lines = readline.createInterface({ input });
lines.on('line', (line) => {
  fs.appendFileSync(`${home}/received`, `${line}\n`);
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (message.method === undefined) {
    const key = JSON.stringify(message.id);
    answered.set(key, message);
    const waiter = waiters.get(key);
    if (waiter) {
      waiters.delete(key);
      waiter(message);
    }
    return;
  }
  if (message.id === undefined) {
    if (message.method === 'session/cancel' && heldPrompt !== undefined && script.cancelStopReason) {
      send({ jsonrpc: '2.0', id: heldPrompt, result: { stopReason: script.cancelStopReason } });
      heldPrompt = undefined;
    }
    return;
  }
  handleRequest(message);
});
lines.on('close', () => process.exit(0));
