// Languages, the string tables and the rule that shows the program's English
// texts in the page's language.

export const LANGUAGES = [
  { code: "en-US", name: "English" },
  { code: "zh-CN", name: "简体中文" },
  { code: "zh-TW", name: "繁體中文" },
  { code: "ja-JP", name: "日本語" },
  { code: "ko-KR", name: "한국어" },
  { code: "es-ES", name: "Español" },
  { code: "fr-FR", name: "Français" },
  { code: "de-DE", name: "Deutsch" },
  { code: "pt-BR", name: "Português (Brasil)" },
  { code: "ru-RU", name: "Русский" },
  { code: "ar", name: "العربية" },
  { code: "hi-IN", name: "हिन्दी" },
] as const;

export type LanguageCode = (typeof LANGUAGES)[number]["code"];
export type Table = Readonly<Record<string, string>>;
export type Params = Readonly<Record<string, string | number>>;
// A view's lookup of its texts in the page's language.
export type T = (key: string, params?: Params) => string;

export function isLanguageCode(value: unknown): value is LanguageCode {
  return LANGUAGES.some((l) => l.code === value);
}

// The tables shared with the program, bundled into the page.
const modules = import.meta.glob<Table>("../../locales/*.json", { eager: true, import: "default" });

export const TABLES: Partial<Record<LanguageCode, Table>> = {};
for (const [path, table] of Object.entries(modules)) {
  const code = path.slice(path.lastIndexOf("/") + 1, -".json".length);
  if (isLanguageCode(code)) TABLES[code] = table;
}

// A language tag ("fr_CA", "zh-Hant-HK", "pt-PT") as one of the supported
// codes; English when nothing matches.
export function normalizeLanguage(tag: string): LanguageCode {
  const t = tag.trim().replace(/_/g, "-").toLowerCase();
  const subtags = t.split("-");
  if (subtags[0] === "zh") {
    return subtags.some((s) => s === "hant" || s === "tw" || s === "hk" || s === "mo") ? "zh-TW" : "zh-CN";
  }
  const found = LANGUAGES.find((l) => l.code.split("-")[0].toLowerCase() === subtags[0]);
  return found ? found.code : "en-US";
}

// The language the page shows: the user's choice when it names a supported
// code exactly, else the system's language, else the browser's.
export function pageLanguage(
  snapshot: { language: string; system_language: string },
  browserLanguage: string | undefined,
): LanguageCode {
  if (isLanguageCode(snapshot.language)) return snapshot.language;
  if (snapshot.system_language !== "") return normalizeLanguage(snapshot.system_language);
  if (browserLanguage) return normalizeLanguage(browserLanguage);
  return "en-US";
}

export function direction(language: LanguageCode): "rtl" | "ltr" {
  return language === "ar" ? "rtl" : "ltr";
}

// Fills every {name} of `template` whose name has a parameter, in one pass
// over the template: text that a parameter brings in is never scanned again.
export function substitute(template: string, params?: Params): string {
  if (!params) return template;
  return template.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

// A name from another PC set inside a sentence: first-strong isolate ...
// pop directional isolate, so that its direction marks and its own direction
// never reorder the words around it.
export function isolate(name: string): string {
  return `\u2068${name}\u2069`;
}

function lookup(table: Table | undefined, key: string): string | undefined {
  if (!table || !Object.prototype.hasOwnProperty.call(table, key)) return undefined;
  const text = table[key];
  return typeof text === "string" ? text : undefined;
}

// The key's text in `language`, else in English, else the key itself.
export function translate(language: LanguageCode, key: string, params?: Params, tables = TABLES): string {
  const text = lookup(tables[language], key) ?? lookup(tables["en-US"], key) ?? key;
  return substitute(text, params);
}

export function englishText(key: string, tables = TABLES): string {
  return lookup(tables["en-US"], key) ?? key;
}

const reverseCache = new WeakMap<Table, Map<string, string>>();
function englishKeys(table: Table): Map<string, string> {
  let map = reverseCache.get(table);
  if (!map) {
    map = new Map();
    for (const [key, text] of Object.entries(table)) if (!map.has(text)) map.set(text, key);
    reverseCache.set(table, map);
  }
  return map;
}

// The English texts that name the maker's web host, each as a pattern that
// finds the host in a program text.
const hostPatterns = new WeakMap<Table, Array<{ key: string; pattern: RegExp }>>();
function hostTexts(table: Table): Array<{ key: string; pattern: RegExp }> {
  let list = hostPatterns.get(table);
  if (!list) {
    list = [];
    for (const [key, text] of Object.entries(table)) {
      if (typeof text !== "string" || !text.includes("{host}")) continue;
      const parts = text.split("{host}").map((p) => p.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
      if (parts.length !== 2) continue;
      list.push({ key, pattern: new RegExp(`^${parts[0]}([A-Za-z0-9.-]+(?::\\d+)?)${parts[1]}$`, "u") });
    }
    hostPatterns.set(table, list);
  }
  return list;
}

const RECEIVING_FROM = /^Receiving from (.+)…$/su;
const RECEIVING_FILES = /^Receiving (\d+) (file|files) · (\d+)%$/u;
const UPDATE_AVAILABLE = /^Wickerfrond (\+?\d+\.\+?\d+\.\+?\d+) is available\.$/u;

// A text the program sent in English, shown in `language`: a text of the
// English table becomes its key's text, the texts with a varying part are
// recognised by their pattern, and anything else is shown as it came.
export function display(language: LanguageCode, text: string, tables = TABLES): string {
  const english = tables["en-US"];
  const key = english ? englishKeys(english).get(text) : undefined;
  if (key !== undefined) return translate(language, key, undefined, tables);
  if (text === "Couldn't check for updates.") return translate(language, "updateFailed", undefined, tables);
  for (const { key: hostKey, pattern } of english ? hostTexts(english) : []) {
    const found = pattern.exec(text);
    if (found) return translate(language, hostKey, { host: found[1] }, tables);
  }
  let m = RECEIVING_FROM.exec(text);
  if (m) return translate(language, "receivingFrom", { name: isolate(m[1]) }, tables);
  m = RECEIVING_FILES.exec(text);
  if (m) {
    return translate(language, m[2] === "file" ? "receivingFile" : "receivingFiles", { count: m[1], percent: m[3] }, tables);
  }
  m = UPDATE_AVAILABLE.exec(text);
  if (m) return translate(language, "updateAvailable", { version: m[1] }, tables);
  return text;
}
