// @vitest-environment jsdom
// The letter an avatar without a picture shows: the first character of the trimmed name,
// upper-cased, where a character outside the basic plane (an emoji) stays whole, and "?" for a
// name that is empty or only spaces.
import { act, createElement } from "react";
import { describe, expect, it } from "vitest";
import { Avatar } from "../screens/main/ChatList";
import { documentRootForEachTest } from "./dom_harness";

const at = documentRootForEachTest();

describe("the avatar's initial", () => {
  const names: [string, string][] = [
    ["bob", "B"],
    ["  ann", "A"],
    ["\u00a0\tzoe ", "Z"],
    ["élan", "É"],
    ["😀 Joy", "😀"],
    ["𝒜lice", "𝒜"],
    ["", "?"],
    ["   ", "?"],
  ];
  it.each(names)("%j shows %j", async (name, initial) => {
    await act(async () => at.root.render(createElement(Avatar, { name })));
    expect(at.host.querySelector(".avatar")?.textContent).toBe(initial);
  });
});
