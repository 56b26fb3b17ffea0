// @vitest-environment jsdom
// Choosing a language whose bundle is not loaded yet: once it arrives, every text of the screen
// is in the new language (not only after some later render), together with the page's lang
// and dir.
import { act, createElement } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { useTransport } from "../api/transport";
import { useLocale, useT } from "../app/LocaleProvider";
import { catalogue } from "../i18n/catalog";
import { documentRoot, type DocumentRoot, scriptedBackend } from "./dom_harness";

function Screen() {
  const t = useT();
  const { setLocale } = useLocale();
  return createElement(
    "div",
    null,
    createElement("h1", null, t("interface.title")),
    createElement("button", { type: "button", onClick: () => void setLocale("de") }, "de"),
    createElement("button", { type: "button", onClick: () => void setLocale("ar") }, "ar"),
    createElement("button", { type: "button", onClick: () => void setLocale("pl", { persistToBackend: true }).catch(() => {}) }, "pl, stored"),
  );
}

describe("switching the language", () => {
  let root: DocumentRoot;
  afterEach(async () => {
    root.remove();
    await catalogue.change("en");
  });

  // The language picked and what the heading, lang and dir say once its bundle is in.
  it.each([
    ["de", "Oberfläche", "ltr"],
    ["ar", "الواجهة", "rtl"],
  ])("to %s shows its texts as soon as its bundle has loaded", async (code, title, dir) => {
    scriptedBackend();
    root = documentRoot();
    await root.render(createElement(Screen));
    expect(root.host.querySelector("h1")!.textContent).toBe("Interface");
    const button = [...root.host.querySelectorAll("button")].find((b) => b.textContent === code)!;
    await act(async () => button.click());
    await act(async () => {
      await catalogue.load(code as "de");
    });
    expect(root.host.querySelector("h1")!.textContent).toBe(title);
    expect([document.documentElement.lang, document.documentElement.dir]).toEqual([code, dir]);
  });

  it("stores the choice with the backend before its bundle has loaded", async () => {
    // Each command with the catalogue's language at the moment it is sent.
    const sent: [string, unknown, string][] = [];
    useTransport({
      call: async (cmd, args) => {
        sent.push([cmd, args, catalogue.locale]);
        return { ok: true, value: null };
      },
      reconnect: async () => {},
      insideShell: false,
    });
    root = documentRoot();
    await root.render(createElement(Screen));
    const button = [...root.host.querySelectorAll("button")].find((b) => b.textContent === "pl, stored")!;
    await act(async () => button.click());
    await act(async () => {
      await catalogue.load("pl");
    });
    expect(sent.filter(([cmd]) => cmd === "set_ui_locale")).toEqual([["set_ui_locale", { locale: "pl" }, "en"]]);
    expect(root.host.querySelector("h1")!.textContent).toBe("Interfejs");
  });
});
