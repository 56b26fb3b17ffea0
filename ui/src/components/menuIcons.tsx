// The line icons of the menus' entries (the chat header menu, the chat list's context menu and
// the menu drawer), drawn inline; the floating menus draw them at 15 px.
import type { ReactNode } from "react";

function Line({ children, size }: { children: ReactNode; size: number }) {
  return (
    <svg
      className="menu-entry-icon"
      width={size}
      height={size}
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

export type MenuIconName =
  | "profile"
  | "call"
  | "stats"
  | "restore"
  | "clear"
  | "pin"
  | "rename"
  | "block"
  | "contacts"
  | "lock"
  | "quit"
  | "close"
  | "paste"
  | "bell"
  | "sliders"
  | "network"
  | "devices"
  | "info";

function paths(name: MenuIconName): ReactNode {
  switch (name) {
    case "devices":
      return (
        <>
          <rect x="2" y="5" width="14" height="10" rx="1.5" />
          <path d="M6 19h6M9 15v4" />
          <rect x="17" y="8" width="5" height="11" rx="1" />
        </>
      );
    case "network":
      return (
        <>
          <circle cx="12" cy="12" r="9" />
          <path d="M3 12h18M12 3c2.5 2.7 3.8 5.7 3.8 9s-1.3 6.3-3.8 9c-2.5-2.7-3.8-5.7-3.8-9S9.5 5.7 12 3z" />
        </>
      );
    case "profile":
      return (
        <>
          <circle cx="12" cy="8" r="4" />
          <path d="M4 21c1.2-4 4.3-6 8-6s6.8 2 8 6" />
        </>
      );
    case "call":
      return (
        <>
          <path d="M6.6 3.5H9l1.5 4.2-2 1.6a12 12 0 006.2 6.2l1.6-2 4.2 1.5v2.4a2 2 0 01-2.2 2A17.5 17.5 0 014.6 5.7a2 2 0 012-2.2z" />
        </>
      );
    case "stats":
      return (
        <>
          <path d="M4 20h16" />
          <path d="M7 16v-5M12 16V6M17 16v-8" />
        </>
      );
    case "restore":
      return (
        <>
          <path d="M3.5 12a8.5 8.5 0 102.5-6" />
          <path d="M3 3.5V8h4.5" />
          <path d="M12 7.5V12l3 2" />
        </>
      );
    case "clear":
      return (
        <>
          <path d="M4 7h16M9.5 7V4.5h5V7" />
          <path d="M6.5 7l1 13h9l1-13M10 11v5M14 11v5" />
        </>
      );
    case "pin":
      return (
        <>
          <path d="M9 3.5h6l-1 5.5 3.5 3.5h-11L10 9z" />
          <path d="M12 12.5V20.5" />
        </>
      );
    case "rename":
      return (
        <>
          <path d="M4 20h4L19 9l-4-4L4 16z" />
          <path d="M13.5 6.5l4 4" />
        </>
      );
    case "block":
      return (
        <>
          <circle cx="12" cy="12" r="8.5" />
          <path d="M6 18L18 6" />
        </>
      );
    case "contacts":
      return (
        <>
          <circle cx="9" cy="8.5" r="3.5" />
          <path d="M2.5 20c.9-3.4 3.4-5.2 6.5-5.2s5.6 1.8 6.5 5.2" />
          <path d="M16 5.2a3.5 3.5 0 010 6.6M18 14.9c1.8.8 3 2.5 3.5 5.1" />
        </>
      );
    case "lock":
      return (
        <>
          <rect x="5" y="10.5" width="14" height="10" rx="2" />
          <path d="M8 10.5V7.5a4 4 0 018 0v3" />
        </>
      );
    case "quit":
      return (
        <>
          <path d="M14 4.5H6v15h8" />
          <path d="M10.5 12H21M17.5 8.5L21 12l-3.5 3.5" />
        </>
      );
    case "close":
      return <path d="M6 6l12 12M18 6L6 18" />;
    case "paste":
      return (
        <>
          <path d="M9 4.5H6.5v16h11v-16H15" />
          <rect x="9" y="3" width="6" height="3.5" rx="1" />
          <path d="M9.5 11.5h5M9.5 15h5" />
        </>
      );
    case "bell":
      return (
        <>
          <path d="M6 16.5V11a6 6 0 0112 0v5.5l1.5 2h-15z" />
          <path d="M10 20.5a2 2 0 004 0" />
        </>
      );
    case "sliders":
      return (
        <>
          <path d="M4 7h9M17 7h3M4 17h3M11 17h9" />
          <circle cx="15" cy="7" r="2" />
          <circle cx="9" cy="17" r="2" />
        </>
      );
    case "info":
      return (
        <>
          <circle cx="12" cy="12" r="9" />
          <path d="M12 11v6M12 7.5v.01" />
        </>
      );
  }
}

export function MenuIcon({ name, size = 15 }: { name: MenuIconName; size?: number }) {
  return <Line size={size}>{paths(name)}</Line>;
}
