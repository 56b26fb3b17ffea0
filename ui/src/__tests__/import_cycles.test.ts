// The page's modules import one another in one direction: no file reaches itself through its
// own imports, type-only and lazy ones included. A circle makes the load order decide which
// module sees the other half-made, and it ties screens together that should stand apart.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const pageRoot = join(__dirname, "..");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      return name === "__tests__" ? [] : sources(path);
    }
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

// Relative module names in static imports and re-exports (`import … from "./x"`, `export …
// from "./x"`, `import "./x"`) and in dynamic `import("./x")`.
const IMPORT = /(?:\bimport|\bexport)\s[^"';]*?\bfrom\s*["'](\.[^"']+)["']|\bimport\s*["'](\.[^"']+)["']|\bimport\(\s*["'](\.[^"']+)["']\s*\)/g;

function resolveModule(from: string, name: string): string | null {
  const base = resolve(dirname(from), name);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")]) {
    if (/\.tsx?$/.test(candidate) && existsSync(candidate)) {
      return candidate;
    }
  }
  return null;
}

function importGraph(files: string[]): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of files) {
    const text = readFileSync(file, "utf8");
    const targets: string[] = [];
    for (const match of text.matchAll(IMPORT)) {
      const target = resolveModule(file, match[1] ?? match[2] ?? match[3]);
      if (target !== null) {
        targets.push(target);
      }
    }
    graph.set(file, targets);
  }
  return graph;
}

// Every circle met by a depth-first walk, each as the chain of files that closes it.
function importCircles(graph: Map<string, string[]>): string[][] {
  const done = new Set<string>();
  const onPath: string[] = [];
  const circles: string[][] = [];
  const visit = (file: string) => {
    onPath.push(file);
    for (const target of graph.get(file) ?? []) {
      const at = onPath.indexOf(target);
      if (at >= 0) {
        circles.push([...onPath.slice(at), target]);
      } else if (!done.has(target)) {
        visit(target);
      }
    }
    onPath.pop();
    done.add(file);
  };
  for (const file of graph.keys()) {
    if (!done.has(file)) {
      visit(file);
    }
  }
  return circles;
}

describe("the page's imports", () => {
  it("find a circle when there is one", () => {
    const graph = new Map([
      ["a", ["b"]],
      ["b", ["c"]],
      ["c", ["a"]],
      ["d", ["a"]],
    ]);
    expect(importCircles(graph)).toEqual([["a", "b", "c", "a"]]);
    expect(importCircles(new Map([["a", ["b"]], ["b", []]]))).toEqual([]);
  });

  it("form no circle", () => {
    const circles = importCircles(importGraph(sources(pageRoot)));
    expect(circles.map((chain) => chain.map((file) => relative(pageRoot, file)).join(" -> "))).toEqual([]);
  });
});
