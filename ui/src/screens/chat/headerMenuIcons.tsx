// The line icons of the chat header menu's entries, drawn inline at the entries' 15 px.
import type { ReactNode } from "react";

const SIZE = 15;

function Line({ children }: { children: ReactNode }) {
  return (
    <svg
      className="menu-entry-icon"
      width={SIZE}
      height={SIZE}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export type HeaderMenuIconName = "profile" | "call" | "stats" | "restore" | "clear";

export function HeaderMenuIcon({ name }: { name: HeaderMenuIconName }) {
  switch (name) {
    case "profile":
      return (
        <Line>
          <circle cx="12" cy="8" r="4" />
          <path d="M4 21c1.2-4 4.3-6 8-6s6.8 2 8 6" />
        </Line>
      );
    case "call":
      return (
        <Line>
          <path d="M6.6 3.5H9l1.5 4.2-2 1.6a12 12 0 006.2 6.2l1.6-2 4.2 1.5v2.4a2 2 0 01-2.2 2A17.5 17.5 0 014.6 5.7a2 2 0 012-2.2z" />
        </Line>
      );
    case "stats":
      return (
        <Line>
          <path d="M4 20h16" />
          <path d="M7 16v-5M12 16V6M17 16v-8" />
        </Line>
      );
    case "restore":
      return (
        <Line>
          <path d="M3.5 12a8.5 8.5 0 102.5-6" />
          <path d="M3 3.5V8h4.5" />
          <path d="M12 7.5V12l3 2" />
        </Line>
      );
    case "clear":
      return (
        <Line>
          <path d="M4 7h16M9.5 7V4.5h5V7" />
          <path d="M6.5 7l1 13h9l1-13M10 11v5M14 11v5" />
        </Line>
      );
  }
}
