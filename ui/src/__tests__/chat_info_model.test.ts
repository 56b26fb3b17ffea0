import { describe, expect, it } from "vitest";
import { profileFields, statsPageCount, toggleDeniedKind } from "../screens/chat/chatInfoModel";
import { safeLinkHref } from "../screens/chat/links";

describe("accepted file kinds", () => {
  it.each<[string, string[], "image" | "video" | "audio" | "file", boolean, string[]]>([
    ["unchecking appends the kind", ["video"], "image", false, ["video", "image"]],
    ["checking removes it", ["video", "image"], "video", true, ["image"]],
    ["unchecking a denied kind moves it to the end", ["audio", "file"], "audio", false, ["file", "audio"]],
    ["checking an allowed kind changes nothing", [], "file", true, []],
  ])("%s", (_, denied, kind, allowed, expected) => {
    expect(toggleDeniedKind(denied, kind, allowed)).toEqual(expected);
  });
});

describe("statistics pages", () => {
  it.each([
    [0, 1],
    [10, 1],
    [11, 2],
    [95, 10],
    [Number.NaN, 1],
  ])("%d files make %d pages", (total, pages) => expect(statsPageCount(total)).toBe(pages));
});

describe("profile information", () => {
  it("shows trimmed values in order and blank ones not at all", () => {
    const fields = profileFields(
      {
        phone: { value: " +1 555 " },
        about: { value: " hi " },
        mood: { value: "  " },
        status: { value: "busy" },
        email: { value: "a@b.c" },
        links: [{ url: " ", label: "empty" }, { url: "https://example.org", label: " " }, { url: "https://x.org", label: " Site " }],
      },
      safeLinkHref,
    );
    expect(fields.map((f) => [f.kind, f.text])).toEqual([
      ["about", "hi"],
      ["status", "busy"],
      ["email", "a@b.c"],
      ["phone", "+1 555"],
      ["link", "https://example.org"],
      ["link", "Site"],
    ]);
    expect(fields[2]).toMatchObject({ href: "mailto:a@b.c" });
    expect(fields[3]).toMatchObject({ href: "tel:+1 555" });
  });

  it.each([
    ["javascript:alert(1)", null],
    ["data:text/html,<b>x</b>", null],
    ["file:///etc/passwd", null],
    ["https://example.org/a", "https://example.org/a"],
  ])("a peer's link %s is a link only when it may be opened", (url, href) => {
    const [field] = profileFields({ links: [{ url, label: "x" }] }, safeLinkHref);
    expect(field).toMatchObject({ kind: "link", href });
  });

  it("has nothing to show without a record", () => {
    expect(profileFields(null, safeLinkHref)).toEqual([]);
  });
});
