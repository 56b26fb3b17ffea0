// What the screen tests in a document share: a backend whose calls wait until the test answers
// them, and a React root (inside the page's locale) in a fresh element of the document.
import { act, createElement, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect } from "vitest";
import { type Reply, useTransport } from "../api/transport";
import { LocaleProvider } from "../app/LocaleProvider";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export type Pending = { cmd: string; args: unknown; answer: (reply: Reply) => void };

export type Backend = {
  // Calls not answered yet, oldest first.
  calls: Pending[];
  // Every call made, answered or not, as [command, arguments].
  sent: [string, unknown][];
  // Answers the oldest waiting call of `cmd`, which must have been made.
  answer: (cmd: string, reply: Reply) => Promise<void>;
};

// `insideShell`: the page runs in the program's own window rather than a browser.
export function scriptedBackend(insideShell = false): Backend {
  const backend: Backend = {
    calls: [],
    sent: [],
    answer: async (cmd, reply) => {
      const call = backend.calls.find((c) => c.cmd === cmd);
      expect(call, cmd + " was sent").toBeDefined();
      backend.calls = backend.calls.filter((c) => c !== call);
      await act(async () => call!.answer(reply));
    },
  };
  useTransport({
    call: (cmd, args) =>
      new Promise<Reply>((resolve) => {
        backend.sent.push([cmd, args]);
        backend.calls.push({ cmd, args, answer: resolve });
      }),
    reconnect: async () => {},
    insideShell,
  });
  return backend;
}

export type DocumentRoot = {
  host: HTMLElement;
  render: (element: ReactElement) => Promise<void>;
  // Unmounts the tree and removes its element.
  remove: () => void;
};

export function documentRoot(): DocumentRoot {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  return {
    host,
    render: (element) => act(async () => root.render(createElement(LocaleProvider, null, element))),
    remove: () => {
      act(() => root.unmount());
      host.remove();
    },
  };
}

// The same for every test of a file: a bare React root in a fresh element before each test,
// unmounted and removed after it.
export function documentRootForEachTest(): { host: HTMLDivElement; root: Root } {
  const at = {} as { host: HTMLDivElement; root: Root };
  beforeEach(() => {
    at.host = document.createElement("div");
    document.body.append(at.host);
    at.root = createRoot(at.host);
  });
  afterEach(() => {
    act(() => at.root.unmount());
    at.host.remove();
  });
  return at;
}
