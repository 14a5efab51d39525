// The provider's official client against the scripted AI fake.
//   node peer.js < PLAN
// PLAN is {"base_url": "https://host:port/v1", "calls": [CALL...]}, each CALL
// {"kind": "models"} or {"kind": "chat", "request": {...}}. Prints one JSON
// array: per call what the client made of the reply, or of its error.
const OpenAI = require('openai')

async function main () {
  const plan = JSON.parse(require('fs').readFileSync(0, 'utf8'))
  const client = new OpenAI({ baseURL: plan.base_url, apiKey: 'peer-key', maxRetries: 0, timeout: 10000 })
  const out = []
  for (const call of plan.calls) {
    try {
      if (call.kind === 'models') {
        const ids = []
        for await (const model of client.models.list()) ids.push(model.id)
        out.push({ ids })
      } else {
        const reply = await client.chat.completions.create(call.request)
        const choice = reply.choices[0]
        out.push({
          content: choice.message.content,
          finish_reason: choice.finish_reason,
          refusal: choice.message.refusal,
          tool_calls: (choice.message.tool_calls || []).map(t => ({ arguments: t.function.arguments, id: t.id, name: t.function.name, type: t.type })),
          total_tokens: reply.usage ? reply.usage.total_tokens : null
        })
      }
    } catch (error) {
      if (!(error instanceof OpenAI.APIError)) throw error
      out.push({ error: { message: error.error ? error.error.message : null, status: error.status, type: error.type ?? null } })
    }
  }
  process.stdout.write(JSON.stringify(out))
}

main().catch(error => { console.error(error); process.exit(1) })
