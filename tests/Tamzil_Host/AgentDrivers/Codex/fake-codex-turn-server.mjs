// A stand-in for `codex app-server` in driver tests, run from ~/.local/bin/codex. It logs
// every line it reads to codex-received.jsonl in its working directory (the turn's) and acts
// on codex-script.json there:
//   answers   method -> {"result": ...} | {"error": ...} | "none" (never answered)
//   after     method (or "response:<id as JSON>" for the host's answers) -> lines written
//             after that message was answered (objects as JSON, texts as they are)
//   textIds   answer with each id as its decimal text
//   stderr    written to standard error at the start
//   closeInputAfter  a key of "after": once its lines are written, standard input is
//             closed and the program keeps running, so the host's writes fail
// and writes codex-env.json with the variables the driver sets.
import fs from 'node:fs';
import readline from 'node:readline';

const script = fs.existsSync('codex-script.json') ? JSON.parse(fs.readFileSync('codex-script.json', 'utf8')) : {};
fs.writeFileSync('codex-env.json', JSON.stringify({
  TAMZIL_MCP_TOKEN: process.env.TAMZIL_MCP_TOKEN ?? null,
  OPENAI_API_KEY: process.env.OPENAI_API_KEY ?? null,
}));
if (script.stderr) process.stderr.write(script.stderr);

const defaults = {
  'initialize': { result: { userAgent: 'fake' } },
  'thread/start': { result: { thread: { id: 'thread-new' } } },
  'thread/resume': { result: { thread: { id: 'thread-resumed' } } },
  'turn/start': { result: { turn: { id: 'turn-a' } } },
};
const write = (line) => process.stdout.write((typeof line === 'string' ? line : JSON.stringify(line)) + '\n');

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  fs.appendFileSync('codex-received.jsonl', line + '\n');
  let message;
  try { message = JSON.parse(line); } catch { return; }
  const isRequest = message.method !== undefined && message.id !== undefined;
  if (isRequest) {
    const answer = script.answers?.[message.method] ?? defaults[message.method] ?? { result: {} };
    const id = script.textIds ? String(message.id) : message.id;
    if (answer !== 'none') write({ jsonrpc: '2.0', id, ...answer });
  }
  const key = message.method ?? 'response:' + JSON.stringify(message.id);
  for (const next of script.after?.[key] ?? []) write(next);
  if (script.closeInputAfter === key) {
    input.close();
    process.stdin.destroy();
    try { fs.closeSync(0); } catch {}
    setInterval(() => {}, 1000);
  }
});
