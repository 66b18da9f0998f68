// A standard MCP client driving kelo-mcp, the way an assistant's client does:
// it spawns the program, shakes hands, lists the tools, pings and calls the
// tools given, checking each result against the tool's output schema.
// Usage: [KELO_MCP_SDK=package] node mcp_client.mjs KELO_MCP < {"calls": [{"name", "arguments"} or {"reached", "resume"}]}
// Prints one JSON object: the server's info, the tools as listed and, per
// call, the result or the message the client threw.
import "./prelude.mjs";
import { existsSync, writeFileSync } from "node:fs";
// KELO_MCP_SDK names another release of the SDK installed beside the current
// one (an older client asks an older protocol version).
const sdk = process.env.KELO_MCP_SDK || "@modelcontextprotocol/sdk";
const { Client } = await import(`${sdk}/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/client/stdio.js`);

let input = "";
for await (const chunk of process.stdin) input += chunk;
const { calls } = JSON.parse(input);

const transport = new StdioClientTransport({ command: process.argv[2], args: [], env: { ...process.env },
                                             stderr: "pipe" });
let stderr = "";
const client = new Client({ name: "kelo-oracle", version: "1.0.0" });
await client.connect(transport);
transport.stderr?.on("data", (d) => { stderr += d; });
const out = { serverInfo: client.getServerVersion(), tools: [], calls: [] };
out.tools = (await client.listTools()).tools.map((t) => ({ name: t.name, hasOutputSchema: "outputSchema" in t }));
out.ping = await client.ping();
for (const { name, arguments: args, reached, resume } of calls) {
  // A pause in the session: says it got here (a file made), then waits for
  // the file that lets it go on, connected all along.
  if (resume !== undefined) {
    if (reached !== undefined) writeFileSync(reached, "");
    const until = Date.now() + 300_000;
    while (!existsSync(resume) && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
    continue;
  }
  try {
    out.calls.push({ name, result: await client.callTool({ name, arguments: args ?? {} }) });
  } catch (e) {
    out.calls.push({ name, threw: String(e?.message ?? e) });
  }
}
await client.close();
out.stderr = stderr;
console.log(JSON.stringify(out));
