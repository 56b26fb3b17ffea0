import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { safeLinkHref, splitLinks } from "../screens/chat/links";
import { MessageText } from "../screens/chat/MessageRow";

describe("links in peer text", () => {
  const allowed: [string, string][] = [
    ["https://example.org/a?b=1", "https://example.org/a?b=1"],
    ["http://example.org", "http://example.org/"],
    ["mailto:someone@example.org", "mailto:someone@example.org"],
    ["tel:+15551234", "tel:+15551234"],
    ["www.example.org/x", "https://www.example.org/x"],
  ];
  for (const [raw, href] of allowed) {
    it("opens " + raw, () => expect(safeLinkHref(raw)).toBe(href));
  }
  for (const raw of ["javascript:alert(1)", "data:text/html,<b>x</b>", "file:///etc/passwd", "halvo:v1:abc", "vbscript:x", "https://", "ftp://example.org"]) {
    it("refuses " + raw, () => expect(safeLinkHref(raw)).toBeNull());
  }

  it("splits text around links and leaves other schemes and markup as text", () => {
    const parts = splitLinks("see https://example.org/a. or javascript:alert(1) <b>x</b> (www.example.org)");
    expect(parts.filter((p) => p.kind === "link").map((p) => (p.kind === "link" ? p.href : ""))).toEqual([
      "https://example.org/a",
      "https://www.example.org/",
    ]);
    expect(parts.map((p) => p.text).join("")).toBe("see https://example.org/a. or javascript:alert(1) <b>x</b> (www.example.org)");
  });

  it("keeps a text without links as one part", () => {
    expect(splitLinks("just words")).toEqual([{ kind: "text", text: "just words" }]);
    expect(splitLinks("")).toEqual([]);
  });
});

// Each text takes its direction from its own first strong letter (dir="auto"), so an English
// message reads left to right in the Arabic interface and an Arabic one right to left in English.
describe("a message's text as drawn", () => {
  const anchor = (href: string, text: string) => '<a href="' + href + '" rel="noopener noreferrer" target="_blank">' + text + "</a>";
  it.each<[string, string, string]>([
    ["plain text, markup kept as text", "hi <b>Bob</b> & co", "hi &lt;b&gt;Bob&lt;/b&gt; &amp; co"],
    ["a refused scheme stays text", "javascript:alert(1)", "javascript:alert(1)"],
    ["a text that is only a link", "https://example.org/", anchor("https://example.org/", "https://example.org/")],
    ["text around a link", "see www.example.org.", "<span>see </span>" + anchor("https://www.example.org/", "www.example.org") + "<span>.</span>"],
  ])("%s", (_what, text, inner) => {
    expect(renderToStaticMarkup(createElement(MessageText, { text }))).toBe('<p class="message-text" dir="auto">' + inner + "</p>");
  });
});
