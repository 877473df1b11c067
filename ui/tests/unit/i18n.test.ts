import { describe, expect, it } from "vitest";
import { direction, display, normalizeLanguage, pageLanguage, substitute, translate, type Table } from "../../src/i18n";

// Small tables standing in for the bundled ones, so these cases hold whatever
// the shipped wording is.
const tables: Partial<Record<string, Table>> = {
  "en-US": {
    connected: "Connected",
    networkError: "The connection was interrupted.",
    duplicate: "Connected",
    updateFailed: "Couldn't check for updates. Try again when you're online.",
    receivingFrom: "Receiving from {name}…",
    receivingFile: "Receiving {count} file · {percent}%",
    receivingFiles: "Receiving {count} files · {percent}%",
    updateAvailable: "Wickerfrond {version} is available.",
    session: "{sent} sent · {received} received this session",
    onlyEnglish: "Only in English",
    websiteFailed: "Wickerfrond could not open the website. Visit {host}/wickerfrond/ in your browser.",
  },
  "de-DE": {
    connected: "Verbunden",
    duplicate: "Doppelt",
    networkError: "Die Verbindung wurde unterbrochen.",
    updateFailed: "Suche nach Updates fehlgeschlagen.",
    receivingFrom: "Empfange von {name} …",
    receivingFile: "{count} Datei wird empfangen · {percent} %",
    receivingFiles: "{count} Dateien werden empfangen · {percent} %",
    updateAvailable: "Wickerfrond {version} ist verfügbar.",
    session: "{sent} gesendet · {received} empfangen",
    websiteFailed: "Wickerfrond konnte die Website nicht öffnen. Rufen Sie {host}/wickerfrond/ in Ihrem Browser auf.",
  },
};
const de = (text: string) => display("de-DE", text, tables);

describe("language choice", () => {
  it.each([
    ["zh-Hant-HK", "zh-TW"],
    ["zh_MO", "zh-TW"],
    ["zh-tw", "zh-TW"],
    ["zh-Hant", "zh-TW"],
    ["zh", "zh-CN"],
    ["zh-SG", "zh-CN"],
    ["pt-PT", "pt-BR"],
    ["nl-NL", "en-US"],
    ["fr_CA", "fr-FR"],
    [" ES-mx ", "es-ES"],
    ["ar-SA", "ar"],
    ["en-GB", "en-US"],
    ["", "en-US"],
    ["zhx-abc", "en-US"],
  ])("%s gives %s", (tag, code) => {
    expect(normalizeLanguage(tag)).toBe(code);
  });

  it("takes the user's choice only when it is a supported code exactly", () => {
    expect(pageLanguage({ language: "de-DE", system_language: "ja-JP" }, "fr-FR")).toBe("de-DE");
    expect(pageLanguage({ language: "de-de", system_language: "ja-JP" }, "fr-FR")).toBe("ja-JP");
    expect(pageLanguage({ language: "automatic", system_language: "zh-Hant-HK" }, "fr-FR")).toBe("zh-TW");
  });

  it("falls back to the browser's language, then to English", () => {
    expect(pageLanguage({ language: "automatic", system_language: "" }, "ko")).toBe("ko-KR");
    expect(pageLanguage({ language: "automatic", system_language: "" }, undefined)).toBe("en-US");
  });

  it("writes Arabic right to left and everything else left to right", () => {
    expect(direction("ar")).toBe("rtl");
    expect(direction("ja-JP")).toBe("ltr");
  });
});

describe("placeholders", () => {
  it("fills named placeholders in one pass and leaves unknown ones", () => {
    expect(substitute("{sent} sent · {received} received · {other}", { sent: 3, received: 0 })).toBe(
      "3 sent · 0 received · {other}",
    );
  });

  it("never reads a parameter's text as a template", () => {
    expect(substitute("Forget {name}? {percent}", { name: "{percent} <b>x</b>", percent: 5 })).toBe(
      "Forget {percent} <b>x</b>? 5",
    );
    expect(substitute("{a}{b}", { a: "{b}", b: "{a}" })).toBe("{b}{a}");
  });

  it("does not take inherited object members for parameters", () => {
    expect(substitute("{toString} {constructor}", {})).toBe("{toString} {constructor}");
  });

  it("translates from the page language, else English, else shows the key", () => {
    expect(translate("de-DE", "connected", undefined, tables)).toBe("Verbunden");
    expect(translate("de-DE", "onlyEnglish", undefined, tables)).toBe("Only in English");
    expect(translate("ja-JP", "connected", undefined, tables)).toBe("Connected");
    expect(translate("de-DE", "noSuchKey", undefined, tables)).toBe("noSuchKey");
    expect(translate("de-DE", "session", { sent: 2, received: 7 }, tables)).toBe("2 gesendet · 7 empfangen");
  });
});

describe("display rule for the program's English texts", () => {
  it("translates a text of the English table by its key", () => {
    expect(de("The connection was interrupted.")).toBe("Die Verbindung wurde unterbrochen.");
    // Two keys with one English text: the first key in table order wins.
    expect(de("Connected")).toBe("Verbunden");
  });

  it("recognises the texts with a varying part", () => {
    expect(de("Couldn't check for updates.")).toBe("Suche nach Updates fehlgeschlagen.");
    expect(de("Receiving from Büro-PC…")).toBe("Empfange von \u2068Büro-PC\u2069 …");
    expect(de("Receiving 1 file · 42%")).toBe("1 Datei wird empfangen · 42 %");
    expect(de("Receiving 12 files · 100%")).toBe("12 Dateien werden empfangen · 100 %");
    expect(de("Wickerfrond 0.3.10 is available.")).toBe("Wickerfrond 0.3.10 ist verfügbar.");
    expect(de("Wickerfrond +1.0.0 is available.")).toBe("Wickerfrond +1.0.0 ist verfügbar.");
  });

  it("finds the maker's host in a text that names it, whichever host the program was built for", () => {
    for (const host of ["gromwellcap.example", "other.example", "updates-2.example.org:8443"]) {
      expect(de(`Wickerfrond could not open the website. Visit ${host}/wickerfrond/ in your browser.`)).toBe(
        `Wickerfrond konnte die Website nicht öffnen. Rufen Sie ${host}/wickerfrond/ in Ihrem Browser auf.`,
      );
    }
    for (const text of [
      "Wickerfrond could not open the website. Visit /wickerfrond/ in your browser.",
      "Wickerfrond could not open the website. Visit a b/wickerfrond/ in your browser.",
      "Wickerfrond could not open the website. Visit <b>x</b>/wickerfrond/ in your browser.",
    ]) {
      expect(de(text)).toBe(text);
    }
  });

  it("keeps a peer's name literal, placeholders and markup included, isolated from the sentence", () => {
    expect(de("Receiving from {percent} <img src=x onerror=alert(1)>…")).toBe(
      "Empfange von \u2068{percent} <img src=x onerror=alert(1)>\u2069 …",
    );
    expect(de("Receiving from line\nbreak…")).toBe("Empfange von \u2068line\nbreak\u2069 …");
    expect(de("Receiving from \u202Egnp.exe\u202C Alice-PC…")).toBe("Empfange von \u2068\u202Egnp.exe\u202C Alice-PC\u2069 …");
  });

  it.each([
    "Something the tables do not know.",
    "Receiving from …",
    "Receiving 1 folder · 4%",
    "Receiving x files · 4%",
    "Receiving 2 files · 4",
    "Wickerfrond 1.0 is available.",
    "Wickerfrond 1.0.0.0 is available.",
    "Wickerfrond v1.0.0 is available.",
    " The connection was interrupted.",
  ])("shows %j unchanged", (text) => {
    expect(de(text)).toBe(text);
  });
});
