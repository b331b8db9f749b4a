// Connects to korvel-server's MCP endpoint with the SDK's streamable HTTP
// client, lists the tools, adds a task and lists the open tasks. Reads the
// endpoint from KORVEL_MCP_URL and the connection's token from
// KORVEL_MCP_TOKEN, the task's title from KORVEL_TASK_TITLE. Prints one
// JSON line: the tools' names, the answer to add_task and the open tasks.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.env.KORVEL_MCP_URL);
const token = process.env.KORVEL_MCP_TOKEN;
const title = process.env.KORVEL_TASK_TITLE;

const transport = new StreamableHTTPClientTransport(url, {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "korvel-test-assistant", version: "1.0.0" });

try {
  await client.connect(transport);
  const { tools } = await client.listTools();
  const added = await client.callTool({ name: "add_task", arguments: { title } });
  if (added.isError) {
    throw new Error(`add_task failed: ${JSON.stringify(added)}`);
  }
  const listed = await client.callTool({ name: "list_open_tasks", arguments: {} });
  console.log(
    JSON.stringify({
      protocolVersion: transport.protocolVersion,
      server: client.getServerVersion(),
      tools: tools.map((tool) => tool.name),
      added: JSON.parse(added.content[0].text),
      listed: JSON.parse(listed.content[0].text),
    }),
  );
  await client.close();
} catch (error) {
  console.error(`mcp client: ${error?.code ?? ""} ${error?.message ?? error}`);
  process.exit(1);
}
