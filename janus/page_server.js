// Serves the subscriber page from a real HTTP server on 127.0.0.1 (a page
// that a browser gets from a test's request interception may not fetch
// 127.0.0.1: Chromium's Local Network Access checks block it).
//   node janus/page_server.js [PORT]      prints "page server: http://127.0.0.1:PORT/"
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const PAGE = path.join(__dirname, "subscriber.html");
// The player the direct viewer page uses too; put inline as the client
// library does for its page.
const PLAYER = path.join(__dirname, "..", "reference_client", "http", "player.js");

function subscriberPage() {
  const player = fs.readFileSync(PLAYER, "utf8");
  return fs.readFileSync(PAGE, "utf8").replace('<script src="player.js"></script>', () => `<script>\n${player}</script>`);
}

// Resolves with { server, port, url(janusUrl, room, name) }.
function startPageServer(port = 0) {
  const page = subscriberPage();
  const server = http.createServer((req, res) => {
    const { pathname } = new URL(req.url, "http://127.0.0.1");
    if (req.method === "GET" && (pathname === "/" || pathname === "/subscriber.html")) {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
      res.end(page);
    } else if (pathname === "/favicon.ico") {
      res.writeHead(204);
      res.end();
    } else {
      res.writeHead(404, { "Content-Type": "text/plain" });
      res.end("not found\n");
    }
  });
  return new Promise((resolve, reject) => {
    server.on("error", reject);
    server.listen(port, "127.0.0.1", () => {
      const actual = server.address().port;
      resolve({
        server,
        port: actual,
        url: (janusUrl, room, name) =>
          `http://127.0.0.1:${actual}/?janus=${encodeURIComponent(janusUrl)}&room=${room}` +
          (name ? `&name=${encodeURIComponent(name)}` : ""),
        close: () => new Promise(r => { server.closeAllConnections(); server.close(() => r()); }),
      });
    });
  });
}

module.exports = { startPageServer };

if (require.main === module) {
  startPageServer(Number(process.argv[2] || 0)).then(s => console.log(`page server: http://127.0.0.1:${s.port}/`));
}
