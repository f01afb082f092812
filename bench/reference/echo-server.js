// Reference secure WebSocket echo server for the benchmark: Node.js "ws" over
// "https", answering one JSON request per connection the way Harbseal's echo does,
// then closing the connection. One worker process per core (node:cluster), since a
// Node process serves on one thread; the workers accept on the shared port
// themselves.
'use strict';
const cluster = require('node:cluster');
const fs = require('fs');
const https = require('https');
const os = require('os');
const { WebSocketServer } = require('ws');

const [keyFile, certFile, port, workerCount] = process.argv.slice(2);

if (cluster.isPrimary) {
  cluster.schedulingPolicy = cluster.SCHED_NONE;
  const count = Number(workerCount) || os.availableParallelism?.() || os.cpus().length;
  let listening = 0;
  for (let i = 0; i < count; ++i) {
    cluster.fork().on('listening', () => {
      if (++listening === count) console.log(`reference listening on ${port} with ${count} workers`);
    });
  }
  cluster.on('exit', (worker, code, signal) => {
    if (signal !== 'SIGTERM') console.error(`reference worker ${worker.process.pid} ended (${signal || code})`);
  });
} else {
  const timestamp = () => {
    const d = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:` +
      `${pad(d.getMinutes())}:${pad(d.getSeconds())}Z`;
  };
  const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) });
  const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 102400 });
  wss.on('connection', (ws) => {
    ws.once('message', (data) => {
      const text = data.toString();
      JSON.parse(text);
      const answer = JSON.stringify({ data: { echo: text, func: 'echo' }, success: true, transaction: timestamp() });
      ws.send(answer, () => ws.close(1000));
    });
  });
  server.listen(Number(port), '127.0.0.1');
}
