// A standard MCP client against our server: the SDK's Client over its Streamable HTTP transport.
// Usage: node mcp_client.cjs <peers folder> <endpoint> <token>. Prints one JSON line.
const path = require('node:path');
const { createRequire } = require('node:module');

const [peers, endpoint, token] = process.argv.slice(2);
const fromPeers = createRequire(path.join(peers, 'package.json'));
const { Client } = fromPeers('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = fromPeers('@modelcontextprotocol/sdk/client/streamableHttp.js');

setTimeout(() => {
  console.error('timed out');
  process.exit(3);
}, 20000).unref();

async function connect(bearer) {
  const client = new Client({ name: 'orbrand-test', version: '0.0.1' });
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  await client.connect(transport);
  return client;
}

function describe(error) {
  return { code: error.code ?? null, message: String(error.message ?? error) };
}

(async () => {
  const out = {};
  const client = await connect(token);
  out.server = client.getServerVersion();
  out.instructions = client.getInstructions() ?? null;
  out.tools = (await client.listTools()).tools;
  out.text = await client.callTool({ name: 'echo', arguments: { text: 'hi' } });
  out.image = await client.callTool({ name: 'picture', arguments: {} });
  out.failing = await client.callTool({ name: 'broken', arguments: {} });
  try {
    await client.callTool({ name: 'missing', arguments: {} });
    out.unknown = null;
  } catch (error) {
    out.unknown = describe(error);
  }
  await client.ping();
  await client.close();
  try {
    const wrong = await connect('wrong');
    await wrong.close();
    out.wrong = null;
  } catch (error) {
    out.wrong = describe(error);
  }
  console.log(JSON.stringify(out));
  process.exit(0);
})().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
