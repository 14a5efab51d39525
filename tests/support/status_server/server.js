// A game server on 127.0.0.1 that answers status requests, started by the
// ping tests. It prints its port on the first line of standard output and
// stops when its standard input closes (the test ends) or after 60 s.
'use strict'
const mc = require('minecraft-protocol')
const zlib = require('zlib')

// The server's icon as the game sends it: a 64×64 PNG data URL, its top
// half red and its bottom half blue, so a reader can tell it was drawn.
function iconUrl () {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    return c >>> 0
  })
  const crc = (bytes) => {
    let c = 0xffffffff
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
    return (c ^ 0xffffffff) >>> 0
  }
  const chunk = (type, data) => {
    const length = Buffer.alloc(4)
    length.writeUInt32BE(data.length)
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
    const sum = Buffer.alloc(4)
    sum.writeUInt32BE(crc(body))
    return Buffer.concat([length, body, sum])
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(64, 0)
  header.writeUInt32BE(64, 4)
  header[8] = 8 // bit depth
  header[9] = 2 // RGB
  const rows = []
  for (let y = 0; y < 64; y++) {
    rows.push(Buffer.from([0]))
    const pixel = y < 32 ? [255, 0, 0] : [0, 0, 255]
    rows.push(Buffer.from(Array.from({ length: 64 }, () => pixel).flat()))
  }
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0))
  ])
  return 'data:image/png;base64,' + png.toString('base64')
}

const icon = iconUrl()

const server = mc.createServer({
  host: '127.0.0.1',
  port: 0,
  'online-mode': false,
  version: '1.20.1',
  maxPlayers: 20,
  hideErrors: true,
  motdMsg: { text: '', extra: [{ text: '§aKestrove §ltest', color: 'gold' }, '\nsecond line'] },
  beforePing: (response) => {
    response.favicon = icon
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
