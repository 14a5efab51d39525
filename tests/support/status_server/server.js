// A game server on 127.0.0.1 that answers status requests, started by the
// ping tests. It prints its port on the first line of standard output and
// stops when its standard input closes (the test ends) or after 60 s.
'use strict'
const mc = require('minecraft-protocol')

const server = mc.createServer({
  host: '127.0.0.1',
  port: 0,
  'online-mode': false,
  version: '1.20.1',
  maxPlayers: 20,
  hideErrors: true,
  motdMsg: { text: '', extra: [{ text: '§aKestrove §ltest', color: 'gold' }, '\nsecond line'] },
  beforePing: (response) => {
    response.players.online = 2
    response.players.sample = [
      { name: 'Alex', id: '00000000-0000-0000-0000-000000000001' },
      { name: 'Steve', id: '00000000-0000-0000-0000-000000000002' }
    ]
    return response
  }
})

server.on('listening', () => {
  process.stdout.write(server.socketServer.address().port + '\n')
})

process.stdin.resume()
process.stdin.on('end', () => process.exit(0))
setTimeout(() => process.exit(0), 60000).unref()
