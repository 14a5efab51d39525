// A game server on 127.0.0.1 in offline mode that lets players join and
// answers each chat message with a system message "<NAME> TEXT", so a test
// sees a login and a chat message pass a transport both ways. It prints its
// port on the first line of standard output and stops when its standard
// input closes (the test ends) or after 60 s.
'use strict'
const mc = require('minecraft-protocol')

const server = mc.createServer({
  host: '127.0.0.1',
  port: 0,
  'online-mode': false,
  version: '1.20.1',
  maxPlayers: 20,
  hideErrors: true,
  motd: 'Kestrove test game'
})
const mcData = require('minecraft-data')(server.version)

server.on('playerJoin', (client) => {
  client.write('login', {
    ...mcData.loginPacket,
    entityId: client.id,
    isHardcore: false,
    gameMode: 0,
    previousGameMode: 1,
    hashedSeed: [0, 0],
    maxPlayers: server.maxPlayers,
    viewDistance: 10,
    reducedDebugInfo: false,
    enableRespawnScreen: true,
    isDebug: false,
    isFlat: false
  })
  client.on('chat_message', (packet) => {
    const text = '<' + client.username + '> ' + packet.message
    client.write('system_chat', { content: JSON.stringify({ text }), isActionBar: false })
  })
})

server.on('listening', () => {
  process.stdout.write(server.socketServer.address().port + '\n')
})

process.stdin.resume()
process.stdin.on('end', () => process.exit(0))
setTimeout(() => process.exit(0), 60000).unref()
