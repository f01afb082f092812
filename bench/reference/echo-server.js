// Reference secure WebSocket echo server for the benchmark: Node.js "ws" over
// "https", answering one JSON request per connection the way Harbseal's echo does,
// then closing the connection.
'use strict';
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const [keyFile, certFile, port] = process.argv.slice(2);
const server = https.createServer({ key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) });
const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 102400 });

function timestamp() {
  const d = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:` +
    `${pad(d.getMinutes())}:${pad(d.getSeconds())}Z`;
}

wss.on('connection', (ws) => {
  ws.once('message', (data) => {
    const text = data.toString();
    JSON.parse(text);
    const answer = JSON.stringify({ data: { echo: text, func: 'echo' }, success: true, transaction: timestamp() });
    ws.send(answer, () => ws.terminate());
  });
});
server.listen(Number(port), '127.0.0.1', () => console.log(`reference listening on ${port}`));
