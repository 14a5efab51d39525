// An independent NBT reader and writer for the save-format tests.
//   node peer.js read FILE           prints the document as JSON (gzip or plain)
//   node peer.js write JSON OUT [gz] writes the document given as JSON
//   node peer.js write-all LIST      writes each {"doc", "out", "gz"} of the JSON array in LIST
//   node peer.js time FILE           milliseconds to decode and re-encode FILE
//   node peer.js sponge2 JSON OUT    writes a Sponge v2 schematic with prismarine-schematic;
//                                    JSON is {"version", "size": [x, y, z], "palette": [names],
//                                    "blocks": [palette index per cell, x fastest, then z, then y]}
//                                    or, in place of "blocks", "layers": n (the lowest n layers
//                                    are palette entry 1, the rest entry 0)
//   node peer.js sponge-time FILE    milliseconds for prismarine-schematic to read FILE
// Longs are printed and taken as decimal strings.
const fs = require('fs')
const zlib = require('zlib')
const nbt = require('prismarine-nbt')

function longsOut (key, value) {
  return typeof value === 'bigint' ? value.toString() : value
}

function toPairs (text) {
  const v = BigInt.asUintN(64, BigInt(text))
  return [Number(BigInt.asIntN(32, v >> 32n)), Number(BigInt.asIntN(32, v & 0xffffffffn))]
}

// prismarine-nbt wants longs as [high, low] pairs.
function longsIn (tag) {
  if (tag.type === 'long') return { type: 'long', value: toPairs(tag.value) }
  if (tag.type === 'longArray') return { type: 'longArray', value: tag.value.map(toPairs) }
  if (tag.type === 'compound') {
    const value = {}
    for (const [k, v] of Object.entries(tag.value)) value[k] = longsIn(v)
    return { ...tag, value }
  }
  if (tag.type === 'list') {
    const inner = tag.value
    if (inner.type === 'compound') return { type: 'list', value: { type: 'compound', value: inner.value.map(c => longsIn({ type: 'compound', value: c }).value) } }
    if (inner.type === 'long') return { type: 'list', value: { type: 'long', value: inner.value.map(toPairs) } }
    return tag
  }
  return tag
}

async function main () {
  const [command, a, b, c] = process.argv.slice(2)
  if (command === 'read') {
    const { parsed } = await nbt.parse(fs.readFileSync(a), 'big')
    const simplified = JSON.parse(JSON.stringify(parsed, (k, v) => {
      if (Array.isArray(v) && v.length === 2 && typeof v[0] === 'number' && typeof v[1] === 'number' && k === '') return v
      return longsOut(k, v)
    }))
    process.stdout.write(JSON.stringify(simplified))
  } else if (command === 'write') {
    const doc = longsIn(JSON.parse(fs.readFileSync(a, 'utf8')))
    let out = nbt.writeUncompressed(doc, 'big')
    if (c === 'gz') out = zlib.gzipSync(out)
    fs.writeFileSync(b, out)
  } else if (command === 'write-all') {
    for (const file of JSON.parse(fs.readFileSync(a, 'utf8'))) {
      let out = nbt.writeUncompressed(longsIn(file.doc), 'big')
      if (file.gz) out = zlib.gzipSync(out)
      fs.writeFileSync(file.out, out)
    }
  } else if (command === 'time') {
    // Milliseconds to decode and re-encode the plain document FILE once.
    const input = fs.readFileSync(a)
    const start = process.hrtime.bigint()
    const { parsed } = await nbt.parse(input, 'big')
    const out = nbt.writeUncompressed(parsed, 'big')
    const ms = Number(process.hrtime.bigint() - start) / 1e6
    if (out.length !== input.length) throw new Error('size changed')
    process.stdout.write(String(ms))
  } else if (command === 'sponge2') {
    const { Schematic } = require('prismarine-schematic')
    const { Vec3 } = require('vec3')
    const layout = JSON.parse(fs.readFileSync(a, 'utf8'))
    const mcData = require('minecraft-data')(layout.version)
    const palette = layout.palette.map(name => {
      const block = mcData.blocksByName[name]
      if (!block) throw new Error('unknown block ' + name)
      return block.defaultState
    })
    const [x, y, z] = layout.size
    let blocks = layout.blocks
    if (!blocks) {
      const layer = x * z
      blocks = new Array(x * y * z)
      for (let i = 0; i < blocks.length; i++) blocks[i] = Math.floor(i / layer) < layout.layers ? 1 : 0
    }
    const schematic = new Schematic(layout.version, new Vec3(x, y, z), new Vec3(0, 0, 0), palette, blocks)
    fs.writeFileSync(b, await schematic.write())
  } else if (command === 'sponge-time') {
    const { Schematic } = require('prismarine-schematic')
    const input = fs.readFileSync(a)
    const start = process.hrtime.bigint()
    const schematic = await Schematic.read(input)
    const ms = Number(process.hrtime.bigint() - start) / 1e6
    if (schematic.blocks.length !== schematic.size.x * schematic.size.y * schematic.size.z) throw new Error('cell count')
    process.stdout.write(String(ms))
  } else {
    throw new Error('unknown command ' + command)
  }
}

main().catch(e => { console.error(e.message); process.exit(1) })
