// The core's sentences in the page's language. The core writes them in
// 简体中文 (they are its protocol, and Chinese pages show them as they come);
// the core_texts tables give each fixed sentence in English and Russian, a
// sentence with values as a pattern whose "{}" places stand for them. What
// no table knows (a system's or a server's own words) stays as it came,
// inside the translated frame around it.
import groups from "./core_texts/index.js";

const COLUMN = { en: 0, ru: 1 };
// How deep a value is itself looked up ("安装失败：下载失败：…").
const DEPTH = 3;
// Sentences looked up before, per language; cleared when it grows past this.
const CACHE_LIMIT = 4000;
// The longest text the patterns are tried on. A pattern with several places
// backtracks over every split of a text that nearly matches, so a long
// value full of its separators (a server's or a log's words) would hold the
// page for minutes; the core's own sentences are far shorter, and a longer
// one shows as it came (its lines are still looked up one by one).
const PATTERN_LIMIT = 2000;
const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]/;

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// A translator over `tables` (objects of key → [English, Russian]; an
// earlier table's row wins over a later one's for the same key).
export function makeTranslator(tables) {
  let prepared = null;
  const caches = new Map();

  // `sentence` in `language`; unchanged in 简体中文, for a language without a
  // column, and where no row matches. The tables are read on the first
  // sentence to translate, so a Chinese page never pays for them.
  return function translate(sentence, language) {
    const column = COLUMN[language];
    if (column === undefined || typeof sentence !== "string" || !CJK.test(sentence)) return sentence;
    prepared ??= prepare(tables);
    let cache = caches.get(language);
    if (!cache) caches.set(language, (cache = new Map()));
    if (cache.has(sentence)) return cache.get(sentence);
    if (cache.size >= CACHE_LIMIT) cache.clear();
    const shown = prepared(sentence, column, 0) ?? sentence;
    cache.set(sentence, shown);
    return shown;
  };
}

// The lookup over `tables`: exact rows first, then the patterns.
function prepare(tables) {
  const rows = new Map();
  for (const table of tables) for (const [key, row] of Object.entries(table ?? {})) if (!rows.has(key)) rows.set(key, row);

  // Patterns, best first: the one with more fixed characters says more of
  // the sentence. Each is filed under the character its sentence must start
  // with, or end with, so a lookup tries only the few that can match.
  const patterns = [];
  for (const [key, row] of rows) {
    if (!key.includes("{}")) continue;
    const parts = key.split("{}");
    const fixed = parts.reduce((sum, part) => sum + part.length, 0);
    if (fixed === 0) continue;
    const longest = parts.reduce((a, b) => (b.length > a.length ? b : a));
    patterns.push({ row, fixed, longest, first: parts[0][0], last: parts[parts.length - 1].slice(-1), regex: new RegExp(`^${parts.map(escape).join("([\\s\\S]*?)")}$`) });
  }
  patterns.sort((a, b) => b.fixed - a.fixed);
  const byFirst = new Map();
  const byLast = new Map();
  const loose = [];
  patterns.forEach((pattern, rank) => {
    pattern.rank = rank;
    if (pattern.first) file(byFirst, pattern.first, pattern);
    else if (pattern.last) file(byLast, pattern.last, pattern);
    else loose.push(pattern);
  });

  function lookup(sentence, column, depth) {
    if (rows.has(sentence)) return rows.get(sentence)[column];
    const candidates = sentence.length > PATTERN_LIMIT ? [] : [...(byFirst.get(sentence[0]) ?? []), ...(byLast.get(sentence[sentence.length - 1]) ?? []), ...loose];
    candidates.sort((a, b) => a.rank - b.rank);
    for (const pattern of candidates) {
      if (!sentence.includes(pattern.longest)) continue;
      const match = pattern.regex.exec(sentence);
      if (!match) continue;
      const values = match.slice(1).map((value) => (depth < DEPTH && CJK.test(value) ? lookup(value, column, depth + 1) ?? value : value));
      let next = 0;
      return pattern.row[column].replace(/\{(\d*)\}/g, (whole, n) => (n ? values[Number(n) - 1] : values[next++]) ?? whole);
    }
    // A sentence of several lines the core joined: each line on its own.
    if (sentence.includes("\n")) {
      const lines = sentence.split("\n").map((line) => (CJK.test(line) ? lookup(line, column, depth) ?? line : line));
      const joined = lines.join("\n");
      return joined === sentence ? null : joined;
    }
    return null;
  }

  return lookup;
}

function file(index, character, pattern) {
  if (!index.has(character)) index.set(character, []);
  index.get(character).push(pattern);
}

export const translateCore = makeTranslator(Object.values(groups));
