// A scripted MCP client: the reference SDK's Client over its Streamable HTTP transport, with a
// bearer token, doing the steps it reads from standard input (one JSON array) in order.
// Usage: node mcp_script.cjs <peers folder> <endpoint> < steps.json
// Steps:
//   {"connect": TOKEN}                 a new client (the previous one is closed); gives
//                                      {"server": {name, version}, "instructions": text|null}
//   {"list": true}                     gives {"tools": [...]} as tools/list answered
//   {"call": NAME, "arguments": {...}} gives the tools/call result
//   {"ping": true}                     gives {}
//   {"close": true}                    closes the client; gives {}
// A step that fails gives {"error": {"code": code|null, "message": text}} and the script goes on.
// Prints one JSON array with a result per step; exits 3 after 60 s.
const path = require('node:path');
const { createRequire } = require('node:module');

const [peers, endpoint] = process.argv.slice(2);
const fromPeers = createRequire(path.join(peers, 'package.json'));
const { Client } = fromPeers('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = fromPeers('@modelcontextprotocol/sdk/client/streamableHttp.js');

setTimeout(() => {
  console.error('timed out');
  process.exit(3);
}, 60000).unref();

function readStdin() {
  return new Promise((resolve, reject) => {
    let text = '';
    process.stdin.setEncoding('utf8');
    process.stdin.on('data', (chunk) => (text += chunk));
    process.stdin.on('end', () => resolve(text));
    process.stdin.on('error', reject);
  });
}

async function connect(token) {
  const client = new Client({ name: 'orbrand-test', version: '0.0.1' });
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return client;
}

async function step(state, s) {
  if ('connect' in s) {
    if (state.client) await state.client.close();
    state.client = null;
    state.client = await connect(s.connect);
    return { server: state.client.getServerVersion(), instructions: state.client.getInstructions() ?? null };
  }
  if ('list' in s) return { tools: (await state.client.listTools()).tools };
  if ('call' in s) return await state.client.callTool({ name: s.call, arguments: s.arguments ?? {} });
  if ('ping' in s) {
    await state.client.ping();
    return {};
  }
  if ('close' in s) {
    if (state.client) await state.client.close();
    state.client = null;
    return {};
  }
  throw new Error(`unknown step ${JSON.stringify(s)}`);
}

(async () => {
  const steps = JSON.parse(await readStdin());
  const state = { client: null };
  const results = [];
  for (const s of steps) {
    try {
      results.push(await step(state, s));
    } catch (error) {
      results.push({ error: { code: error.code ?? null, message: String(error.message ?? error) } });
    }
  }
  if (state.client) await state.client.close();
  console.log(JSON.stringify(results));
  process.exit(0);
})().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
