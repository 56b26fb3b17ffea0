// The main layout, loaded on demand after unlock. Until the chat screens exist it shows the
// sidebar frame with the own profile, the chat list the shell holds, and the lock and quit
// entries.
import { useState } from "react";
import { api } from "../../api/commands";
import type { LayoutProps } from "../../app/AppShell";
import { useT } from "../../app/LocaleProvider";
import iconUrl from "../../assets/Icon.png";
import { isDesktopHost } from "../../device/platform";

export default function Layout(props: LayoutProps) {
  const t = useT();
  const [locking, setLocking] = useState(false);
  const name = props.profile.display_name || props.status.profile_display_name || "";

  const lock = async () => {
    setLocking(true);
    try {
      await api.lockProfile();
    } catch {
      // The refresh below shows whatever state the backend is in.
    }
    setLocking(false);
    props.onLocked();
  };

  return (
    <div className="app-layout" data-testid="main-layout">
      <aside className="sidebar">
        <header className="sidebar-header">
          <img className="sidebar-brand" src={iconUrl} alt="Halvo" />
          <button type="button" className="sidebar-profile" title={t("sidebar.openProfile")}>
            <span className="avatar-letter" aria-hidden="true">
              {(name.trim()[0] ?? "H").toUpperCase()}
            </span>
            <span className="sidebar-profile-name">{name}</span>
          </button>
        </header>
        <h2 className="sidebar-title">{t("sidebar.chats")}</h2>
        {props.chats.length === 0 ? (
          <div className="sidebar-empty">
            <p className="sidebar-empty-title">{t("chat.noChats")}</p>
            <p className="hint">{t("chat.noChatsHint")}</p>
          </div>
        ) : (
          <ul className="chat-list">
            {props.chats.map((chat) => (
              <li key={chat.id}>
                <button
                  type="button"
                  className={"list-row" + (chat.id === props.selectedChatId ? " selected" : "")}
                  onClick={() => props.onSelectChat(chat.id)}
                >
                  {chat.title ?? ""}
                </button>
              </li>
            ))}
          </ul>
        )}
        <nav className="menu-drawer">
          <button type="button" onClick={() => void lock()} disabled={locking}>
            {t("menu.lock")}
          </button>
          {isDesktopHost() && (
            <button type="button" onClick={() => api.quitApp().catch(() => {})}>
              {t("menu.quit")}
            </button>
          )}
        </nav>
      </aside>
      <main className="main-pane">
        <p className="blank-state">{t("chat.blankState")}</p>
      </main>
    </div>
  );
}
