#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets: small valid files of each kind,
made the way the unit tests make theirs (zipfile, plistlib, cjpeg, zlib).
Run from anywhere; it rewrites fuzz/corpus/<target>/seed-* and leaves other
files (regression inputs) alone."""
import base64
import gzip
import io
import json
import os
import pathlib
import plistlib
import struct
import subprocess
import tempfile
import zipfile
import zlib

here = pathlib.Path(__file__).resolve().parent
root = here.parent.parent


def seed(target, name, data):
    folder = here / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / f"seed-{name}").write_bytes(data)


# --- NBT (big-endian, named root compound) ---------------------------------
def nbt_string(text):
    raw = text.encode()
    return struct.pack(">H", len(raw)) + raw


def named(kind, name, payload):
    return bytes([kind]) + nbt_string(name) + payload


def compound(entries):
    return b"".join(entries) + b"\x00"


def level_nbt():
    section = compound([
        named(1, "Y", b"\x00"),
        named(10, "block_states", compound([
            named(9, "palette", bytes([10]) + struct.pack(">i", 2) +
                  compound([named(8, "Name", nbt_string("minecraft:air"))]) +
                  compound([named(8, "Name", nbt_string("minecraft:oak_log")),
                            named(10, "Properties", compound([named(8, "axis", nbt_string("y"))]))])),
            named(12, "data", struct.pack(">i", 2) + struct.pack(">qq", 1, -1)),
        ])),
    ])
    return named(10, "", compound([
        named(3, "DataVersion", struct.pack(">i", 3465)),
        named(3, "xPos", struct.pack(">i", 0)),
        named(3, "zPos", struct.pack(">i", 0)),
        named(2, "short", struct.pack(">h", -2)),
        named(4, "long", struct.pack(">q", 1 << 40)),
        named(5, "float", struct.pack(">f", 1.5)),
        named(6, "double", struct.pack(">d", -0.0)),
        named(7, "bytes", struct.pack(">i", 3) + b"\x01\x02\x03"),
        named(11, "ints", struct.pack(">i", 2) + struct.pack(">ii", 7, -7)),
        named(9, "empty", b"\x00" + struct.pack(">i", 0)),
        named(9, "sections", bytes([10]) + struct.pack(">i", 1) + section),
    ]))


nbt = level_nbt()
seed("nbt", "chunk", nbt)
seed("nbt", "small", named(10, "Data", compound([named(8, "LevelName", nbt_string("世界"))])))


# --- Region files: two header sectors, chunks from sector 2 ----------------
def region(chunks):
    """chunks: list of (index, compression, payload)."""
    locations = bytearray(4096)
    stamps = bytearray(4096)
    body = b""
    sector = 2
    for index, compression, payload in chunks:
        stored = struct.pack(">I", len(payload) + 1) + bytes([compression]) + payload
        stored += b"\x00" * (-len(stored) % 4096)
        count = len(stored) // 4096
        locations[index * 4:index * 4 + 4] = struct.pack(">I", sector << 8 | count)
        stamps[index * 4:index * 4 + 4] = struct.pack(">I", 1700000000)
        body += stored
        sector += count
    return bytes(locations) + bytes(stamps) + body


seed("region", "zlib", b"\x00\x00" + region([(0, 2, zlib.compress(nbt))]))
seed("region", "gzip-and-raw", b"\x01\x00" + region([(0, 1, gzip.compress(nbt, mtime=0)),
                                                     (1, 3, nbt)]))
seed("region", "external", b"\x00\x00" + region([(0, 2 | 128, b"")]))


# --- ZIPs as an outside archive carries them -------------------------------
def zip_bytes(entries, **options):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", **options) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.external_attr = (0o040755 if name.endswith("/") else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return out.getvalue()


world = [("World/", b""), ("World/level.dat", gzip.compress(nbt, mtime=0)),
         ("World/region/r.0.0.mca", region([(0, 2, zlib.compress(nbt))]))]
seed("outside_zip", "world", zip_bytes(world))
seed("outside_zip", "stored-names", zip_bytes([("a/b/c.txt", b"x"), ("资源/文件.json", b"{}")]))

for label, name, mode in [("file", "world/level.dat", 0o100644), ("folder", "world/", 0o040755),
                          ("link", "link", 0o120777),
                          ("unicode", "saves/整合包/region/r.0.0.mca", 0)]:
    head = bytes([2 if mode else 0, (mode >> 12) & 0xFF, mode & 0xFF])
    seed("entry_name", label, head + name.encode())

# --- Version files: the fabric loader over the game version it inherits --------
versions = root / "core/game/versions/testdata/versions"
fabric = json.loads((versions / "fabric-loader-0.15.11-1.20.1/fabric-loader-0.15.11-1.20.1.json").read_text())
fabric["inheritsFrom"] = "parent"
game = (versions / "1.20.1/1.20.1.json").read_text()
seed("version_files", "inherits", json.dumps(fabric, indent=1) + "\n---\n" + game)
seed("version_files", "alone", (versions / "1.7.10/1.7.10.json").read_text())

# --- Modpack manifests -----------------------------------------------------
manifest = {
    "formatVersion": 1, "game": "minecraft", "versionId": "1.0.0", "name": "Test Pack",
    "dependencies": {"minecraft": "1.20.1", "fabric-loader": "0.15.0"},
    "files": [{
        "path": "mods/a.jar", "hashes": {"sha1": "a" * 40, "sha512": "b" * 128},
        "downloads": ["https://cdn.modrinth.com/data/abc/versions/1/a.jar"],
        "fileSize": 10, "env": {"client": "required", "server": "optional"},
    }, {
        "path": "config/b.toml", "hashes": {"sha1": "c" * 40, "sha512": "d" * 128},
        "downloads": ["https://github.com/o/r/releases/download/v1/b.toml"],
        "fileSize": 3, "env": {"client": "optional", "server": "unsupported"},
    }],
}
seed("pack_manifest", "fabric", json.dumps(manifest))
manifest["dependencies"] = {"minecraft": "1.20.1", "neoforge": "20.4.1"}
manifest["files"] = []
seed("pack_manifest", "neoforge", "\ufeff" + json.dumps(manifest))

# --- Pack link files -------------------------------------------------------
url = "https://cdn.modrinth.com/data/p/versions/1/pack.mrpack?a=1&b=2"
seed("pack_link", "shortcut.url", "[InternetShortcut]\r\n  URL=" + url + "  \r\nIconIndex=0\r\n")
seed("pack_link", "xml.webloc", plistlib.dumps({"URL": url}, fmt=plistlib.FMT_XML))
seed("pack_link", "binary.webloc", plistlib.dumps({"URL": url}, fmt=plistlib.FMT_BINARY))
seed("pack_link", "unicode.webloc",
     plistlib.dumps({"URL": "https://github.com/o/r/整合包"}, fmt=plistlib.FMT_BINARY))
seed("pack_link", "plain.txt", url + "\n")


# --- PNG skins (64x64 and 64x32 RGBA, one with an extra chunk) --------------
def png(width, height, colour_type=6, extra=b""):
    channels = {6: 4, 2: 3, 0: 1, 4: 2}[colour_type]

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + bytes((x * 7 + y) & 0xFF for x in range(width * channels))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)) +
            extra + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


seed("skin_png", "64x64", png(64, 64))
seed("skin_png", "64x32-rgb", png(64, 32, 2))
seed("skin_png", "text-chunk", png(64, 64, 6, struct.pack(">I", 4) + b"tEXta\x00bc" + b"\x00\x00\x00\x00"))


# --- JPEG pictures (Debian's cjpeg, as the theme tests make them) -----------
def jpeg(width, height, progressive):
    with tempfile.TemporaryDirectory() as folder:
        picture = pathlib.Path(folder) / "in.pgm"
        picture.write_bytes(b"P5 %d %d 255\n" % (width, height) +
                            bytes((x + y) & 0xFF for y in range(height) for x in range(width)))
        options = ["-progressive"] if progressive else []
        return subprocess.run(["cjpeg", *options, str(picture)], check=True,
                              stdout=subprocess.PIPE).stdout


seed("jpeg_frame", "baseline", jpeg(16, 16, False))
seed("jpeg_frame", "progressive", jpeg(40, 24, True))

# --- Base64 and request lines ---------------------------------------------
seed("base64", "picture", base64.b64encode(jpeg(8, 8, False)))
seed("base64", "padded", "YWI=")
seed("request_line", "object",
     '{"id":1,"command":"instance_list","arguments":{"filter":"全部","limit":20}}')
seed("request_line", "array", '[7,"__capabilities",null]')
seed("request_line", "no-arguments", '{"id":18446744073709551615,"command":"app_state"}')

# --- JSON ------------------------------------------------------------------
seed("strict_json", "version", (versions / "1.7.10/1.7.10.json").read_text())

# --- Schematics --------------------------------------------------------------
def nbt_int(name, value):
    return named(3, name, struct.pack(">i", value))


def nbt_short(name, value):
    return named(2, name, struct.pack(">h", value))


def nbt_bytes(name, data):
    return named(7, name, struct.pack(">i", len(data)) + data)


def nbt_longs(name, values):
    return named(12, name, struct.pack(">i", len(values)) + b"".join(struct.pack(">q", v) for v in values))


def box(w, h, l):
    return [nbt_short("Width", w), nbt_short("Height", h), nbt_short("Length", l)]


sponge_palette = named(10, "Palette", compound([nbt_int("minecraft:air", 0), nbt_int("minecraft:stone", 1),
                                                nbt_int("minecraft:oak_stairs[facing=north]", 130)]))
sponge_cells = bytes([1, 0, 0x82, 0x01, 1, 1, 0, 1, 0])
seed("schematic", "sponge2.schem", gzip.compress(
    named(10, "Schematic", compound([nbt_int("Version", 2)] + box(2, 2, 2) + [sponge_palette,
                                    nbt_bytes("BlockData", sponge_cells)])), mtime=0))
seed("schematic", "sponge3.schem", named(10, "", compound([named(10, "Schematic", compound(
    [nbt_int("Version", 3)] + box(2, 2, 2) +
    [named(10, "Blocks", compound([sponge_palette, nbt_bytes("Data", sponge_cells)]))]))])))


def vec3(name, x, y, z):
    return named(10, name, compound([nbt_int("x", x), nbt_int("y", y), nbt_int("z", z)]))


def block_state(name, properties=()):
    entries = [named(8, "Name", nbt_string(name))]
    if properties:
        entries.append(named(10, "Properties", compound([named(8, k, nbt_string(v)) for k, v in properties])))
    return compound(entries)


states = [block_state("minecraft:air"), block_state("minecraft:stone"),
          block_state("minecraft:oak_stairs", [("waterlogged", "false"), ("facing", "north")])]
region_entries = [vec3("Position", 10, 0, 0), vec3("Size", -3, 2, 2),
                  named(9, "BlockStatePalette", bytes([10]) + struct.pack(">i", len(states)) + b"".join(states)),
                  nbt_longs("BlockStates", [sum(v << (2 * i) for i, v in enumerate([1, 0, 2, 1, 0, 0, 2, 1, 1, 0, 0, 2]))])]
seed("schematic", "regions.litematic", gzip.compress(named(10, "", compound(
    [nbt_int("Version", 6), named(10, "Regions", compound([named(10, "main", compound(region_entries))]))])),
    mtime=0))
seed("schematic", "legacy.schematic", gzip.compress(named(10, "Schematic", compound(
    box(2, 1, 2) + [named(8, "Materials", nbt_string("Alpha")), nbt_bytes("Blocks", bytes([1, 4, 35, 0])),
                    nbt_bytes("Data", bytes([0, 0, 14, 0])), nbt_bytes("AddBlocks", bytes([0x10, 0x00, 0x00])),
                    named(10, "SchematicaMapping", compound([nbt_short("minecraft:dirt", 260)]))])), mtime=0))
