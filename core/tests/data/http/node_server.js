// An HTTP/1.1 peer for the HTTP client tests (Node's http, or https when
// given a certificate and key): keep-alive, every answer chunked, naming the
// client's address and port, the server's count of requests, the Host it
// got and, over TLS, the connection's "EXPORTER-Channel-Binding" keying
// material. "/sse/N" answers an event stream with status N and, for 200,
// keeps it open; "/then-close" drops the connection once it is idle.
// argv: host, keep-alive time-out in ms, [cert file, key file].
// Prints "PORT <n>" once it listens.
const fs = require("fs");
const http = require("http");
const https = require("https");

const [host = "127.0.0.1", keepAlive = "5000", certFile, keyFile] = process.argv.slice(2);
let count = 0;
const handler = (req, res) => {
  count += 1;
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const sse = /^\/sse\/(\d+)$/.exec(req.url);
    if (sse) {
      const status = Number(sse[1]);
      res.writeHead(status, { "Content-Type": "text/event-stream" });
      res.write("data: hello " + (req.headers["accept"] || "") + "\n\n");
      if (status !== 200) res.end();
      return;
    }
    const exporter = req.socket.exportKeyingMaterial
      ? req.socket.exportKeyingMaterial(32, "EXPORTER-Channel-Binding").toString("hex")
      : "";
    res.writeHead(200, { "Content-Type": "text/plain" });
    res.write("port=" + req.socket.remotePort + " addr=" + req.socket.remoteAddress + "\n");
    res.end("count=" + count + " host=" + req.headers["host"] + " exporter=" + exporter +
            " body=" + Buffer.concat(chunks).toString("hex"));
    if (req.url === "/then-close") setTimeout(() => req.socket.destroy(), 50);
  });
};
const server = certFile
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, handler)
  : http.createServer(handler);
server.keepAliveTimeout = Number(keepAlive);
server.listen(0, host, () => console.log("PORT " + server.address().port));
