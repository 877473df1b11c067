import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { FALLBACK } from "../../src/bridge";
import { TABLES } from "../../src/i18n";
import { DEVICE_STATES } from "../../src/model";

// Every key the page's views look up, read from their sources: t("key", …)
// calls and the tables of keys beside them.
function keysUsed(): Set<string> {
  const dir = join(__dirname, "../../src");
  const keys = new Set<string>(DEVICE_STATES);
  for (const file of readdirSync(dir).filter((f) => f.endsWith(".tsx"))) {
    const source = readFileSync(join(dir, file), "utf8");
    for (const m of source.matchAll(/\bt\(\s*"(\w+)"/g)) keys.add(m[1]);
    for (const m of source.matchAll(/\bt\(\s*\w+\s*\?\s*"(\w+)"\s*:\s*"(\w+)"/g)) keys.add(m[1]).add(m[2]);
    for (const block of source.matchAll(/_KEYS = \{([^}]*)\}/g)) for (const m of block[1].matchAll(/:\s*"(\w+)"/g)) keys.add(m[1]);
    for (const m of source.matchAll(/\["\w+", "(\w+)", "(\w+)"\]/g)) keys.add(m[1]).add(m[2]);
  }
  return keys;
}

describe("the bundled tables", () => {
  it("hold all twelve languages", () => {
    expect(Object.keys(TABLES).sort()).toEqual(
      ["ar", "de-DE", "en-US", "es-ES", "fr-FR", "hi-IN", "ja-JP", "ko-KR", "pt-BR", "ru-RU", "zh-CN", "zh-TW"],
    );
  });

  it("have a text for every key the page shows", () => {
    const used = keysUsed();
    expect(used.size).toBeGreaterThan(100);
    for (const [code, table] of Object.entries(TABLES)) {
      const missing = [...used].filter((k) => typeof table?.[k] !== "string");
      expect(missing, code).toEqual([]);
    }
  });

  it("have a key for every text the page falls back to, so it shows translated", () => {
    const english = Object.values(TABLES["en-US"] ?? {});
    for (const text of Object.values(FALLBACK)) expect(english, text).toContain(text);
  });

  it("name the maker's host only as a placeholder", () => {
    const named: string[] = [];
    for (const [code, table] of Object.entries(TABLES)) {
      for (const [key, text] of Object.entries(table ?? {})) if (/\.example\b/.test(text)) named.push(`${code} ${key}`);
    }
    expect(named).toEqual([]);
  });
});
