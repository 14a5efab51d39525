// A game client that logs in offline at HOST:PORT as NAME, sends one chat
// message and waits for the server's answer. On success it prints one JSON
// line {"joined": NAME, "answer": TEXT} and exits with 0; otherwise it
// prints the reason to standard error and exits with 1, within 15 s.
//   node client.js HOST PORT NAME MESSAGE
'use strict'
const mc = require('minecraft-protocol')

const [host, port, username, message] = process.argv.slice(2)

function fail (reason) {
  process.stderr.write('game client: ' + reason + '\n')
  process.exit(1)
}
setTimeout(() => fail('no answer within 15 s'), 15000).unref()

const client = mc.createClient({
  host,
  port: Number(port),
  username,
  auth: 'offline',
  version: '1.20.1',
  hideErrors: true
})

let joined = null
client.on('login', (packet) => {
  joined = client.username
  client.chat(message)
})
client.on('system_chat', (packet) => {
  if (joined === null) return
  let text
  try {
    text = JSON.parse(packet.content).text
  } catch (error) {
    fail('the answer is not a chat component: ' + packet.content)
  }
  process.stdout.write(JSON.stringify({ joined, answer: text }) + '\n', () => process.exit(0))
})
client.on('kick_disconnect', (packet) => fail('kicked: ' + packet.reason))
client.on('error', (error) => fail(error.message))
client.on('end', (reason) => fail('the connection ended' + (reason ? ': ' + reason : '')))
