// The Node development server of the preview cases, written to a temporary folder before it runs.
#pragma once

namespace tamzil::testing {

inline constexpr const char* previewLocalServerScript = R"PREVIEWJS(
// A development server for the preview tests: prints its port, then answers the routes below.
import http from 'node:http';
import zlib from 'node:zlib';

const seen = [];
let sockets = 0;
let posts = 0;
let bomb;
let nextEvent;

function gzipBomb(req, res) {
  // 72 MiB of zeros in about 72 KB: more than one gateway message once decoded.
  bomb ??= zlib.gzipSync(Buffer.alloc(72 * 1024 * 1024), { level: 9 });
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Encoding': 'gzip', 'Content-Length': String(bomb.length) });
  res.end(bomb);
}

function bytes(count) {
  const buffer = Buffer.alloc(count);
  for (let i = 0; i < count; i++) buffer[i] = i % 251;
  return buffer;
}

const routes = {
  '/plain': (req, res) => { res.setHeader('Content-Type', 'text/plain'); res.setHeader('Set-Cookie', 'a=1'); res.end('hello'); },
  '/echo': (req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body }));
    });
  },
  '/events': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.write('data: one\n\n');
    setTimeout(() => { res.write('data: two'); setTimeout(() => res.end('\n\n'), 50); }, 50);
  },
  '/events-told': (req, res) => {
    // The first event at once; the second, and the end, once told "next".
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.write('data: one\n\n');
    nextEvent = () => { nextEvent = undefined; res.end('data: two\n\n'); };
  },
  '/pieces-told': (req, res) => {
    // Three 16 KiB writes of a declared length: the first at once, each later one once told "next".
    const piece = Buffer.alloc(16 * 1024, 'p');
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(3 * piece.length) });
    let sent = 1;
    res.write(piece);
    nextEvent = () => {
      sent += 1;
      if (sent < 3) return res.write(piece);
      nextEvent = undefined;
      res.end(piece);
    };
  },
  '/trickle': (req, res) => {
    // 1.5 MiB in 16 KiB writes a millisecond apart.
    const total = 3 * 512 * 1024, piece = Buffer.alloc(16 * 1024, 't');
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': total });
    let sent = 0;
    const next = () => { if (sent >= total) return res.end(); sent += piece.length; res.write(piece); setTimeout(next, 1); };
    next();
  },
  '/chunked': (req, res) => { res.writeHead(200, { 'Content-Type': 'text/plain' }); res.write('ab'); setTimeout(() => res.end('cd'), 20); },
  '/gzip': (req, res) => {
    const encoding = req.headers['accept-encoding'] || '';
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Encoding': 'gzip', 'X-Asked': encoding });
    res.end(zlib.gzipSync(Buffer.from('zipped text '.repeat(100))));
  },
  '/deflate': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Encoding': 'deflate' });
    res.end(zlib.deflateSync(Buffer.from('deflated')));
  },
  '/hold': (req, res) => { res.writeHead(200); res.write('x'); },
  '/redirect': (req, res) => { res.writeHead(302, { Location: '/plain' }); res.end(); },
  '/broken': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': '100' });
    res.write('partial');
    setTimeout(() => res.socket.destroy(), 20);
  },
  '/no-content': (req, res) => { res.writeHead(204); res.end(); },
  '/not-modified': (req, res) => { res.writeHead(304); res.end(); },
  '/events-open': (req, res) => {
    // Three events, each named on standard output once written; the next one waits for a
    // "next" line on standard input. The answer stays open.
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    let sent = 0;
    nextEvent = () => {
      sent += 1;
      const number = sent;
      res.write(`data: ${number}\n\n`, () => process.stdout.write(`event ${number}\n`));
      if (sent >= 3) nextEvent = undefined;
    };
    nextEvent();
  },
  '/heartbeat': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    const beat = setInterval(() => res.write(': beat\n\n'), 50);
    res.write(': beat\n\n');
    req.socket.on('close', () => { clearInterval(beat); process.stdout.write('heartbeat closed\n'); });
  },
  '/socket': (req, res) => { res.end(`socket ${req.socket.tamzilId}`); },
  '/early-hints': (req, res) => {
    res.writeEarlyHints({ link: '</style.css>; rel=preload; as=style' });
    setTimeout(() => res.end(`hinted on socket ${req.socket.tamzilId}`), 20);
  },
  '/extra': (req, res) => {
    // A second answer nobody asked for, right behind the first.
    res.socket.write('HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirstHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nextra');
  },
  '/post-once': (req, res) => {
    posts += 1;
    // On a reused connection the request is taken, then the connection dropped without an answer.
    if (req.socket.served > 1) { req.socket.destroy(); return; }
    res.end(`post ${posts}`);
  },
  '/posts': (req, res) => { res.end(String(posts)); },
  '/bomb': gzipBomb,
  '/bomb.wasm': gzipBomb,
  '/raw-deflate-split': (req, res) => {
    // "deflate" without its zlib wrapper, the first body byte alone in its own read.
    const coded = zlib.deflateRawSync(Buffer.from('raw deflated text '.repeat(50)));
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Encoding': 'deflate' });
    res.write(coded.subarray(0, 1));
    setTimeout(() => res.end(coded.subarray(1)), 50);
  },
  '/endless': (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    const piece = Buffer.alloc(1024 * 1024, 120);
    let open = true;
    const pump = () => { while (open && res.write(piece)) {} };
    res.on('drain', pump);
    res.on('close', () => { open = false; });
    pump();
  },
  '/silent': (req, res) => {
    // Takes the request and never answers; says when the host let the connection go.
    req.socket.on('close', () => process.stdout.write('silent closed\n'));
    process.stdout.write('silent asked\n');
  },
  '/stream-broken': (req, res) => { res.writeHead(200, { 'Content-Type': 'text/plain' }); res.write('early'); setTimeout(() => res.socket.destroy(), 20); },
};

const server = http.createServer((req, res) => {
  req.socket.tamzilId ??= ++sockets;
  req.socket.served = (req.socket.served || 0) + 1;
  const url = new URL(req.url, 'http://x');
  seen.push(url.pathname);
  const sized = url.pathname.match(/^\/bytes\/(\d+)(\.js)?$/);
  if (sized) {
    const body = bytes(Number(sized[1]));
    const framing = url.searchParams.get('framing');
    if (framing === 'chunked') { res.writeHead(200); res.write(body.subarray(0, 1)); res.end(body.subarray(1)); return; }
    if (framing === 'close') { res.socket.end(Buffer.concat([Buffer.from('HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n'), body])); return; }
    if (framing === 'length') { res.writeHead(200, { 'Content-Length': url.searchParams.get('length') }); res.end(body); return; }
    res.writeHead(200, { 'Content-Length': String(body.length) });
    res.end(req.method === 'HEAD' ? undefined : body);
    return;
  }
  const interim = url.pathname.match(/^\/interim\/(\d+)$/);
  if (interim) {
    // That many "103 Early Hints" ahead of the answer, in one write; the connection ends with it.
    const hint = 'HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n\r\n';
    req.socket.end(hint.repeat(Number(interim[1])) + 'HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok');
    return;
  }
  const coded = url.pathname.match(/^\/coded\/(gzip|deflate|raw)\/(\d+)$/);
  if (coded) {
    // A text of that size, coded whole: "deflate" with its zlib wrapper, or raw as some servers send it.
    const size = Number(coded[2]);
    const body = Buffer.from('raw deflated text '.repeat(Math.ceil(size / 18))).subarray(0, size);
    const code = { gzip: zlib.gzipSync, deflate: zlib.deflateSync, raw: zlib.deflateRawSync }[coded[1]];
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Encoding': coded[1] === 'gzip' ? 'gzip' : 'deflate' });
    res.end(code(body));
    return;
  }
  const route = routes[url.pathname];
  if (route) return route(req, res);
  res.writeHead(404); res.end('missing');
});
// A pooled connection stays open however long a loaded machine takes between two requests:
// the reuse cases must not depend on node's 5 s keep-alive limit.
server.keepAliveTimeout = 0;
server.listen(0, '127.0.0.1', () => { process.stdout.write(`${server.address().port}\n`); });
process.stdin.on('data', (bytes) => {
  for (const line of bytes.toString().split('\n')) if (line === 'next' && nextEvent) nextEvent();
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)PREVIEWJS";

}  // namespace tamzil::testing
