// The contacts page: requests, then the contacts (oneself first, blocked ones last, by name),
// each opening its chat; the contact menu (right click, a touch held on the row, or the row's
// overflow button) renames, blocks, unblocks or deletes. The list is virtualised like the chat
// list, so a profile with thousands of contacts keeps a bounded number of rows in the DOM.
import { useCallback, useMemo, useState } from "react";
import { api } from "../../api/commands";
import { pageErrorText } from "../../api/errors";
import { logFailed } from "../../app/failures";
import { useLocale, useT } from "../../app/LocaleProvider";
import { useEscapeToClose } from "../../components/escapeToClose";
import { CheckIcon } from "../../components/icons";
import { useLongPress } from "../../components/longPress";
import { VirtualList } from "../../components/VirtualList";
import { contactPresenceText, type ContactData } from "../main/display";
import { FloatingMenu } from "../main/FloatingMenu";
import { ContactRequests } from "./ContactRequests";

type Props = {
  contacts: ContactData[];
  pending: ContactData[];
  showBack: boolean;
  onBack: () => void;
  onRefresh: () => Promise<void>;
  onOpenChat: (contactId: string) => void;
  onAdd: () => void;
};

export function sortContacts(list: readonly ContactData[], locale: string): ContactData[] {
  return list.slice().sort((a, b) => {
    if (!!a.is_self !== !!b.is_self) {
      return a.is_self ? -1 : 1;
    }
    const ab = a.trust_status === "blocked";
    const bb = b.trust_status === "blocked";
    if (ab !== bb) {
      return ab ? 1 : -1;
    }
    return (a.display_name ?? "").localeCompare(b.display_name ?? "", locale);
  });
}

type RowProps = {
  contact: ContactData;
  onOpenChat: (contactId: string) => void;
  onMenu: (contact: ContactData, x: number, y: number) => void;
};

// One contact; its own component so that each row holds its own long-press state.
function ContactRow({ contact: c, onOpenChat, onMenu }: RowProps) {
  const t = useT();
  const { locale } = useLocale();
  const blocked = c.trust_status === "blocked";
  const online = c.is_self || c.presence_status === "online";
  const press = useLongPress((x, y) => !c.is_self && onMenu(c, x, y));
  return (
    <div role="listitem" className={"contact-row" + (blocked ? " blocked" : "")} data-contact-id={c.local_id}>
      <button
        type="button"
        className="contact-row-body"
        onClick={() => !blocked && onOpenChat(c.local_id)}
        onContextMenu={(e) => {
          e.preventDefault();
          if (!c.is_self) {
            onMenu(c, e.clientX, e.clientY);
          }
        }}
        {...press}
      >
        <span className={"presence-dot " + (online ? "online" : "offline")} />
        <span className="contact-row-title">
          {c.is_self ? t("chat.notes") : c.display_name}
          {c.trust_status === "verified" && <CheckIcon size={14} className="verified-tick" label={t("common.verified")} />}
          {blocked && <span className="badge badge-blocked">{t("contacts.blocked")}</span>}
        </span>
        <span className="contact-row-presence">
          {c.is_self ? t("contacts.selfHint") : contactPresenceText(c, t, locale)}
        </span>
      </button>
      {!c.is_self && (
        <button
          type="button"
          className="contact-row-overflow"
          aria-label={t("contactMenu.openMenu")}
          title={t("contactMenu.openMenu")}
          onClick={(e) => {
            const r = e.currentTarget.getBoundingClientRect();
            onMenu(c, r.right, r.bottom);
          }}
        >
          ⋯
        </button>
      )}
    </div>
  );
}

export function ContactsPage(props: Props) {
  const t = useT();
  const { locale } = useLocale();
  const [error, setError] = useState("");
  const [menu, setMenu] = useState<{ contact: ContactData; x: number; y: number } | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<ContactData | null>(null);
  const [deleteError, setDeleteError] = useState("");
  const [busy, setBusy] = useState(false);
  // Escape cancels the delete question, except while the deletion runs.
  useEscapeToClose(() => setDeleteTarget(null), !!deleteTarget && !busy);
  const [editing, setEditing] = useState<{ id: string; name: string } | null>(null);
  const sorted = useMemo(() => sortContacts(props.contacts, locale), [props.contacts, locale]);

  const act = async (call: () => Promise<unknown>) => {
    setError("");
    try {
      await call();
      await props.onRefresh();
    } catch (e) {
      setError(pageErrorText(e, t("common.actionFailed")));
    }
  };

  const saveName = async () => {
    if (!editing) {
      return;
    }
    const name = editing.name.trim();
    if (!name) {
      setError(t("contacts.emptyDisplayName"));
      return;
    }
    const id = editing.id;
    await act(async () => {
      await api.renameContact(id, name);
      setEditing(null);
    });
  };

  const confirmDelete = async () => {
    if (!deleteTarget) {
      return;
    }
    setBusy(true);
    setDeleteError("");
    try {
      await api.deleteContact(deleteTarget.local_id);
      setDeleteTarget(null);
      // The contact is deleted; the list shows it with the next refresh that works.
      await props.onRefresh().catch(logFailed("full refresh"));
    } catch (e) {
      setDeleteError(pageErrorText(e, t("contactMenu.deleteFailed")));
    }
    setBusy(false);
  };

  const contactKey = useCallback((c: ContactData) => c.local_id, []);
  const openMenu = useCallback((contact: ContactData, x: number, y: number) => setMenu({ contact, x, y }), []);
  const renderContact = (c: ContactData) =>
    editing?.id === c.local_id ? (
      <div role="listitem" className="contact-row editing">
        <input
          className="contact-row-rename-input"
          autoFocus
          value={editing.name}
          onChange={(e) => setEditing({ id: c.local_id, name: e.target.value })}
          onKeyDown={(e) => {
            // A name of spaces still goes to saveName, which says why it is not saved.
            if (e.key === "Enter" && editing.name !== "") {
              e.preventDefault();
              void saveName();
            } else if (e.key === "Escape") {
              setEditing(null);
            }
          }}
        />
        <button
          type="button"
          className="contact-row-edit-btn"
          title={t("common.save")}
          aria-label={t("common.save")}
          disabled={editing.name === ""}
          onClick={() => void saveName()}
        >
          ✓
        </button>
        <button type="button" className="contact-row-edit-btn" title={t("common.cancel")} aria-label={t("common.cancel")} onClick={() => setEditing(null)}>
          ×
        </button>
      </div>
    ) : (
      <ContactRow contact={c} onOpenChat={props.onOpenChat} onMenu={openMenu} />
    );

  return (
    <div className="contacts-page" data-testid="contacts-page">
      <header className="settings-header contacts-page-header">
        <div className="settings-header-row contacts-header-row">
          {props.showBack && (
            <button type="button" className="mobile-back-btn" aria-label={t("common.backToChatList")} onClick={props.onBack}>
              ←
            </button>
          )}
          <h2>{t("contacts.title")}</h2>
          <button type="button" className="primary" onClick={props.onAdd}>
            + {t("contacts.addContact")}
          </button>
        </div>
      </header>
      <div className="settings-content">
        <ContactRequests pending={props.pending} onRefresh={props.onRefresh} />
        {error && <p className="error">{error}</p>}
        <VirtualList
          items={sorted}
          itemKey={contactKey}
          renderItem={renderContact}
          estimate={62}
          className={"contacts-list" + (sorted.every((c) => c.is_self) ? " no-others" : "")}
          role="list"
          ariaLabel={t("contacts.title")}
          testId="contacts-list"
        />
        {sorted.every((c) => c.is_self) && (
          <div className="contacts-empty">
            <p>{t("contacts.emptyTitle")}</p>
            <p className="hint">{t("contacts.emptyHint")}</p>
          </div>
        )}
      </div>
      {menu && (
        <FloatingMenu x={menu.x} y={menu.y} onClose={() => setMenu(null)}>
          <button
            type="button"
            role="menuitem"
            className="chat-context-menu-item"
            onClick={() => {
              setEditing({ id: menu.contact.local_id, name: menu.contact.display_name ?? "" });
              setError("");
              setMenu(null);
            }}
          >
            {t("contactMenu.rename")}
          </button>
          <button
            type="button"
            role="menuitem"
            className="chat-context-menu-item"
            onClick={() => {
              const c = menu.contact;
              setMenu(null);
              void act(() => (c.trust_status === "blocked" ? api.unblockContact(c.local_id) : api.blockContact(c.local_id)));
            }}
          >
            {t(menu.contact.trust_status === "blocked" ? "contactMenu.unblock" : "contactMenu.block")}
          </button>
          <button
            type="button"
            role="menuitem"
            className="chat-context-menu-item destructive"
            onClick={() => {
              setDeleteTarget(menu.contact);
              setDeleteError("");
              setMenu(null);
            }}
          >
            {t("contactMenu.delete")}
          </button>
        </FloatingMenu>
      )}
      {deleteTarget && (
        <div className="modal-backdrop" onClick={() => !busy && setDeleteTarget(null)}>
          <div className="modal" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}>
            <h3>{t("contactMenu.deleteTitle")}</h3>
            <p>{t("contactMenu.deleteConfirm", { name: deleteTarget.display_name ?? "" })}</p>
            {deleteError && <p className="error">{deleteError}</p>}
            <div className="modal-actions">
              <button type="button" disabled={busy} onClick={() => setDeleteTarget(null)}>
                {t("common.cancel")}
              </button>
              <button type="button" className="btn-destructive" disabled={busy} onClick={() => void confirmDelete()}>
                {t("contactMenu.delete")}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
