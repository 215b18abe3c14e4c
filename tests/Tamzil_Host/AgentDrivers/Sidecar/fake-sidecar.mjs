// A stand-in sidecar for the driver tests: speaks the line protocol, doing the steps
// that the start message's prompt lists (a JSON array of [step, argument] pairs).
import { existsSync } from 'node:fs';
import readline from 'node:readline';

const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');
const received = [];
const waiters = [];

// Resolves once the file exists: a step the test lets go of when it is ready.
async function fileAppears(path) {
  while (!existsSync(path)) await new Promise((resolve) => setTimeout(resolve, 10));
}

function take(type) {
  const index = received.findIndex((message) => message.type === type);
  if (index >= 0) return Promise.resolve(received.splice(index, 1)[0]);
  return new Promise((resolve) => waiters.push({ type, resolve }));
}

async function run(start) {
  let last = start;
  for (const [step, argument] of JSON.parse(start.prompt)) {
    if (step === 'send') send(argument);
    else if (step === 'raw') process.stdout.write(argument + '\n');
    else if (step === 'await') last = await take(argument);
    else if (step === 'echo') send({ type: 'event', runId: start.runId, event: { type: 'echo', message: last } });
    else if (step === 'env') send({ type: 'event', runId: start.runId, event: { type: 'env', name: argument, value: process.env[argument] ?? null } });
    else if (step === 'sleep') await new Promise((resolve) => setTimeout(resolve, argument));
    else if (step === 'awaitFile') await fileAppears(argument);
    else if (step === 'exit') process.exit(argument);
  }
}

send({ type: 'ready' });
const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (!line.trim()) return;
  const message = JSON.parse(line);
  if (message.type === 'start') {
    run(message);
    return;
  }
  const waiter = waiters.findIndex((w) => w.type === message.type);
  if (waiter >= 0) waiters.splice(waiter, 1)[0].resolve(message);
  else received.push(message);
});
lines.on('close', () => process.exit(0));
