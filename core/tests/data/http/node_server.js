// An HTTP/1.1 peer for the HTTP client tests (Node's http): keep-alive,
// every answer chunked, naming the client's port and the server's count of
// requests. "/sse/N" answers an event stream with status N and, for 200,
// keeps it open; "/then-close" drops the connection once it is idle. argv: host, keep-alive time-out in ms. Prints "PORT <n>".
const http = require("http");

const host = process.argv[2] || "127.0.0.1";
let count = 0;
const server = http.createServer((req, res) => {
  count += 1;
  req.resume();
  req.on("end", () => {
    const sse = /^\/sse\/(\d+)$/.exec(req.url);
    if (sse) {
      const status = Number(sse[1]);
      res.writeHead(status, { "Content-Type": "text/event-stream" });
      res.write("data: hello " + (req.headers["accept"] || "") + "\n\n");
      if (status !== 200) res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": "text/plain" });
    res.write("port=" + req.socket.remotePort + "\n");
    res.end("count=" + count + " host=" + req.headers["host"]);
    // "/then-close" keeps the connection alive, then drops it while idle.
    if (req.url === "/then-close") setTimeout(() => req.socket.destroy(), 50);
  });
});
server.keepAliveTimeout = Number(process.argv[3] || 5000);
server.listen(0, host, () => console.log("PORT " + server.address().port));
