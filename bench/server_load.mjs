// What the server withstands, measured against build/tunnel-clustering on port 8050 over
// loopback (run it inside a private network namespace, as the browser tests are run:
//   unshare -n bash -c 'ip link set lo up && node bench/server_load.mjs [part ...]'
// Parts, all by default, each printing its figures:
//   archives  20 chart archives of 1 000 one-object patterns: resident memory after each;
//   load      8 clients mixing updates, archives and eps runs for 60 s (--seconds=N):
//             peak and resting resident memory;
//   body      a 768 MiB update body: how fast it is received;
//   commas    a 200 MB line of commas as a data file: how long until it is refused;
//   slow      4 500 slow connections from 127.0.0.1: GET /, the gate and an update from
//             127.0.0.2, each with its time.
//   waiting   a calculation of about 35 s (30 000 objects x 20 values, eps 0.3, t 100) with
//             64 more updates from another session waiting or refused: the time of GET /,
//             of Stop and until the calculation has ended, and the resident memory grown;
//             then 1 000 waiting updates (250 sessions from 4 addresses) whose clients leave
//             at once: whether any ran after the calculation, and the memory afterwards.
// Every part is bounded in count and time; nothing is sent beyond loopback.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';

import { PORT, numbers_table, start_workbench, stop_workbench, value_table } from '../tests/browser/support.mjs';

const PASSWORD = 'benchmarkpasswd';
const parts = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const wanted = (part) => parts.length === 0 || parts.includes(part);
const seconds_arg = process.argv.find((a) => a.startsWith('--seconds='));
const LOAD_SECONDS = seconds_arg ? Math.min(600, Number(seconds_arg.split('=')[1])) : 60;

const mib = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/VmRSS:\s+(\d+) kB/)[1]) / 1024;
};
// CPU seconds the process has used (user and system).
const cpu_seconds = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `rows` objects of `cols` values from a fixed seed, labelled 0, 1, ..., and their pattern
// numbers.
const table = (rows, cols, seed = 1) => value_table(rows, cols, { seed, decimals: 4 });
const numbers = numbers_table;
const data_url = (text) => `data:text/csv;base64,${Buffer.from(text).toString('base64')}`;
const update_body = (data = null, patterns = null) => JSON.stringify({
  inputs: [data, patterns, null, null, 0, '0.1', '0.0', '20', 'abs', 'fixed', 0, 0],
});

// A client with a session that passed the gate; `from` is its loopback address.
async function client(from = '127.0.0.1') {
  const agent = new http.Agent({ keepAlive: true, localAddress: from, maxSockets: 1 });
  const request = (method, path, body, cookie) => new Promise((resolve, reject) => {
    const started = performance.now();
    const req = http.request({ host: '127.0.0.1', port: PORT, method, path, agent, localAddress: from,
      headers: { 'Content-Type': 'application/json', ...(cookie ? { Cookie: cookie } : {}),
        ...(body !== undefined ? { 'Content-Length': Buffer.byteLength(body) } : {}) } }, (res) => {
      let bytes = 0;
      res.on('data', (chunk) => { bytes += chunk.length; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, bytes, ms: performance.now() - started }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
  const page = await request('GET', '/');
  const cookie = page.headers['set-cookie'][0].split(';')[0];
  await request('POST', '/reaction/check_password', JSON.stringify({ inputs: [PASSWORD] }), cookie);
  return {
    cookie,
    post: (name, body) => request('POST', `/reaction/${name}`, body, cookie),
    get: (path) => request('GET', path, undefined, cookie),
    close: () => agent.destroy(),
  };
}

async function with_server(run) {
  const server = await start_workbench(PASSWORD);
  try {
    await run(server.child.pid);
  } finally {
    await stop_workbench(server);
  }
}

if (wanted('archives')) {
  await with_server(async (pid) => {
    const c = await client();
    const loaded = await c.post('pattern_func', update_body(data_url(table(1000, 16)), data_url(numbers(1000, 1000))));
    const after = [];
    let ms = 0;
    for (let i = 0; i < 20; i += 1) {
      const answer = await c.post('func', JSON.stringify({ inputs: [i + 1] }));
      if (answer.status !== 200) throw new Error(`archive ${i}: ${answer.status}`);
      ms += answer.ms;
      await sleep(200);  // the memory goes back once the answer is out
      after.push(mib(pid));
      console.log(`  archive ${i + 1}: ${answer.ms.toFixed(0)} ms, ${(answer.bytes / 1e6).toFixed(1)} MB, resident ${after[i].toFixed(0)} MiB`);
    }
    console.log(`archives: 20 of 1000 patterns (load ${loaded.status}), ${(ms / 20).toFixed(0)} ms each; resident after each `
      + `${after.map((m) => m.toFixed(0)).join(' ')} MiB; last - first ${(after[19] - after[0]).toFixed(0)} MiB`);
    c.close();
  });
}

if (wanted('load')) {
  await with_server(async (pid) => {
    const clients = await Promise.all(Array.from({ length: 8 }, () => client()));
    // Each data file with a numbering of its objects into 500 patterns.
    const files = [[20000, 16], [5000, 64], [2000, 16]].map(([rows, cols], k) => [data_url(table(rows, cols, k + 2)),
      data_url(numbers(rows, 500))]);
    await clients[0].post('pattern_func', update_body(...files[2]));
    await sleep(500);
    const start = mib(pid);
    let peak = start;
    const sampler = setInterval(() => { peak = Math.max(peak, mib(pid)); }, 100);
    const until = performance.now() + LOAD_SECONDS * 1000;
    const counts = { update: 0, archive: 0, sweep: 0, failed: 0 };
    await Promise.all(clients.map(async (c, k) => {
      for (let round = 0; performance.now() < until; round += 1) {
        const pick = (k + round) % 3;
        let answer;
        if (pick === 0) {
          answer = await c.post('pattern_func', update_body(...files[(k + round) % files.length]));
          counts.update += 1;
        } else if (pick === 1) {
          answer = await c.post('func', JSON.stringify({ inputs: [round + 1] }));
          counts.archive += 1;
        } else {
          answer = await c.post('sweep', JSON.stringify({ inputs: ['0.05', '0.5', '8'] }));
          counts.sweep += 1;
        }
        if (answer.status !== 200) counts.failed += 1;
      }
    }));
    clearInterval(sampler);
    await sleep(2000);
    const rest = mib(pid);
    console.log(`load: 8 clients for ${LOAD_SECONDS} s (${JSON.stringify(counts)}): resident at start ${start.toFixed(0)} MiB, `
      + `peak ${peak.toFixed(0)} MiB, resting ${rest.toFixed(0)} MiB (${(rest - start).toFixed(0)} MiB above the start)`);
    clients.forEach((c) => c.close());
  });
}

// Sends `body` (a Buffer, or a byte count of `fill`) after `head` as fast as the socket
// takes it; the answer's status and the milliseconds from the first byte to the answer.
function send_raw(head, body, fill = 'x') {
  return new Promise((resolve, reject) => {
    const socket = net.connect(PORT, '127.0.0.1');
    const started = performance.now();
    let answer = '';
    socket.on('data', (chunk) => { answer += chunk; });
    socket.on('error', reject);
    socket.on('close', () => resolve({ status: Number(answer.slice(9, 12)), ms: performance.now() - started }));
    socket.on('connect', async () => {
      socket.write(head);
      const size = typeof body === 'number' ? body : body.length;
      const block = typeof body === 'number' ? Buffer.alloc(1 << 20, fill) : null;
      for (let sent = 0; sent < size;) {
        const piece = block ? block.subarray(0, Math.min(block.length, size - sent))
          : body.subarray(sent, Math.min(size, sent + (1 << 20)));
        sent += piece.length;
        if (!socket.write(piece)) await new Promise((resolve) => socket.once('drain', resolve));
      }
      socket.end();
    });
  });
}

if (wanted('body')) {
  await with_server(async (pid) => {
    const c = await client();
    const size = 768 * 2 ** 20;
    // Not JSON: refused at its first byte once it is all in, so the time is the receiving.
    const head = `POST /reaction/pattern_func HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: ${c.cookie}\r\n`
      + `Content-Type: application/json\r\nContent-Length: ${size}\r\nConnection: close\r\n\r\n`;
    const cpu = cpu_seconds(pid);
    const answer = await send_raw(head, size, 'x');
    const used = cpu_seconds(pid) - cpu;
    console.log(`body: 768 MiB update body, answered ${answer.status} after ${(answer.ms / 1000).toFixed(2)} s: `
      + `${(size / 1e6 / (answer.ms / 1000)).toFixed(0)} MB/s; the server spent ${used.toFixed(2)} CPU-s on it `
      + `(${(size / 1e6 / used).toFixed(0)} MB per CPU-second)`);
    c.close();
  });
}

if (wanted('commas')) {
  await with_server(async (pid) => {
    const c = await client();
    const before = mib(pid);
    const body = Buffer.from(update_body(`data:text/csv;base64,${Buffer.alloc(200e6, ',').toString('base64')}`));
    const head = `POST /reaction/pattern_func HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: ${c.cookie}\r\n`
      + `Content-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n`;
    const answer = await send_raw(head, body);
    console.log(`commas: a 200 MB line of commas (a ${(body.length / 1e6).toFixed(0)} MB update) refused with ${answer.status} `
      + `${(answer.ms / 1000).toFixed(2)} s after its first byte; resident before ${before.toFixed(0)} MiB, after `
      + `${mib(pid).toFixed(0)} MiB`);
    c.close();
  });
}

if (wanted('slow')) {
  await with_server(async () => {
    const other = await client('127.0.0.2');
    const sockets = [];
    let refused = 0;
    for (let i = 0; i < 4500; i += 1) {
      const socket = net.connect({ port: PORT, host: '127.0.0.1', localAddress: '127.0.0.1' });
      socket.on('error', () => {});
      socket.on('close', () => { refused += 1; });
      socket.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n');
      sockets.push(socket);
      if (i % 500 === 499) await sleep(50);
    }
    await sleep(1000);
    const page = await other.get('/');
    const gate = await other.post('check_password', JSON.stringify({ inputs: ['wrong'] }));
    const update = await other.post('pattern_func', update_body());
    console.log(`slow: 4500 slow connections from 127.0.0.1 (${refused} closed at once); from 127.0.0.2 GET / ${page.status} `
      + `in ${page.ms.toFixed(0)} ms, the gate ${gate.status} in ${gate.ms.toFixed(0)} ms, an update ${update.status} in `
      + `${update.ms.toFixed(0)} ms`);
    sockets.forEach((s) => s.destroy());
    other.close();
  });
}


// One request on a connection of its own, its answer read whole; `socket` is handed to
// `hold` so that the caller may end it early.
function lone_request(path, body, cookie, { from = '127.0.0.1', hold } = {}) {
  return new Promise((resolve) => {
    const started = performance.now();
    const socket = net.connect({ port: PORT, host: '127.0.0.1', localAddress: from });
    let received = '';
    socket.on('data', (chunk) => { received += chunk.toString('latin1'); });
    socket.on('error', () => {});
    socket.on('close', () => {
      const status = Number(received.slice(9, 12)) || 0;
      resolve({ status, body: received.slice(received.indexOf('\r\n\r\n') + 4), ms: performance.now() - started });
    });
    socket.write(`POST ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: ${cookie}\r\n`
      + `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    if (hold) hold(socket);
  });
}

// The tries of the calculation that the waiting part stops (--tries=N): on its table, t 100
// ends within seconds, so it takes more to last as the 35 s calculation it stands for.
const tries_arg = process.argv.find((a) => a.startsWith('--tries='));
const TRIES = tries_arg ? Number(tries_arg.split('=')[1]) : 1000;

if (wanted('waiting')) {
  await with_server(async (pid) => {
    const owner = await client();
    const data = data_url(table(30000, 20, 9));
    const calculation = (click) => JSON.stringify({
      inputs: [data, null, null, null, 0, '0.3', '0.0', String(TRIES), 'abs', 'fixed', click, 0],
    });
    const running = async () => JSON.parse((await lone_request('/reaction/progress', '{"inputs":[]}', owner.cookie)).body).running;
    const until_running = async () => {
      for (let i = 0; i < 600 && !(await running()); i += 1) await sleep(50);
    };

    const timed = await lone_request('/reaction/pattern_func', calculation(1), owner.cookie);
    console.log(`waiting: the calculation alone (30 000 x 20, eps 0.3, t ${TRIES}): ${timed.status} in ${(timed.ms / 1000).toFixed(1)} s`);
    await sleep(300);
    const rest = mib(pid);
    let first = lone_request('/reaction/pattern_func', calculation(2), owner.cookie);
    await until_running();
    await sleep(1000);
    const other = await client('127.0.0.2');
    const waiting = Array.from({ length: 64 }, () => lone_request('/reaction/pattern_func', update_body(), other.cookie,
      { from: '127.0.0.2' }));
    await sleep(500);
    const page = await other.get('/');
    const stop = await lone_request('/reaction/stop', '{"inputs":[]}', owner.cookie);
    const stop_sent = performance.now() - stop.ms;
    first = await first;
    const ended = performance.now() - stop_sent;
    const grown = mib(pid) - rest;
    const others = await Promise.all(waiting);
    const count = (status) => others.filter((a) => a.status === status).length;
    console.log(`waiting: during the calculation, with 64 updates of another session (${count(200)} waited, `
      + `${count(429)} refused 429): GET / ${page.status} in ${page.ms.toFixed(1)} ms, Stop ${stop.status} `
      + `(${stop.body.trim()}) in ${stop.ms.toFixed(1)} ms, the calculation answered ${first.status} `
      + `${ended.toFixed(0)} ms after the Stop was sent; resident grown ${grown.toFixed(0)} MiB`);

    // 1 000 waiting updates, each loading a table of its own, whose clients all leave.
    const second = lone_request('/reaction/pattern_func', calculation(3), owner.cookie);
    await until_running();
    const before = mib(pid);
    const sockets = [];
    const small = data_url('Object,a\nA,1\nB,2\n');
    const leavers = [];
    for (let address = 2; address <= 5; address += 1) {
      const from = `127.0.0.${address + 1}`;
      for (let s = 0; s < 62 + (address === 5 ? 2 : 0); s += 1) {
        const c = await client('127.0.0.9');
        for (let r = 0; r < 4; r += 1) {
          leavers.push(lone_request('/reaction/pattern_func', update_body(small), c.cookie, { from, hold: (socket) => sockets.push(socket) }));
        }
        c.close();
      }
    }
    await sleep(1000);
    const held = mib(pid);
    sockets.forEach((socket) => socket.destroy());
    await Promise.all(leavers);
    await sleep(200);
    await lone_request('/reaction/stop', '{"inputs":[]}', owner.cookie);
    const ended_second = await second;
    const after = await lone_request('/reaction/pattern_func', update_body(), owner.cookie);
    await sleep(500);
    const back = mib(pid);
    // A table of two objects loaded by any of them would show in the export link.
    const ran = after.body.includes('Object%2CPattern%0AA%2C0%0AB%2C0%0A');
    console.log(`leaving: ${leavers.length} waiting updates whose clients left at once during a calculation: `
      + `${ran ? 'SOME RAN' : 'none ran'} after it (it answered ${ended_second.status}, the next update ${after.status}); `
      + `resident ${before.toFixed(0)} MiB before them, ${held.toFixed(0)} MiB while they waited, `
      + `${back.toFixed(0)} MiB once the calculation ended (${(back - before).toFixed(0)} MiB above before)`);
    owner.close();
    other.close();
  });
}
