// The forward dialog: a searchable list of the chats an attachment can go to.
import { useEffect, useState } from "react";
import { api } from "../../api/commands";
import { logFailure } from "../../app/failures";
import { useT } from "../../app/LocaleProvider";
import { Avatar } from "../main/ChatList";
import type { ChatRowData, ContactData } from "../main/display";
import { forwardCandidates } from "./attachmentModel";
import { useEscapeToClose } from "../../components/escapeToClose";

export function ForwardDialog(props: { contacts: ContactData[]; onClose: () => void; onPick: (chatId: string) => void }) {
  const t = useT();
  const [chats, setChats] = useState<ChatRowData[]>([]);
  const [query, setQuery] = useState("");
  useEscapeToClose(props.onClose);
  useEffect(() => {
    let live = true;
    api
      .listChats<ChatRowData[]>()
      .then((list) => live && setChats(Array.isArray(list) ? list : []))
      .catch((e) => {
        // No chat to offer: the dialog says it found none.
        logFailure("list_chats", e);
        if (live) {
          setChats([]);
        }
      });
    return () => {
      live = false;
    };
  }, []);
  const candidates = forwardCandidates(chats, props.contacts, query, t);
  return (
    <div className="upload-placeholder-backdrop" onClick={props.onClose}>
      <div className="upload-placeholder forward-dialog" role="dialog" aria-labelledby="forward-title" onClick={(e) => e.stopPropagation()}>
        <button type="button" className="modal-close" aria-label={t("common.close")} onClick={props.onClose}>
          ×
        </button>
        <h3 id="forward-title">{t("attachments.forwardTitle")}</h3>
        <input
          className="forward-search"
          autoFocus
          value={query}
          placeholder={t("attachments.forwardSearch")}
          onChange={(e) => setQuery(e.target.value)}
        />
        {candidates.length === 0 ? (
          <p className="hint forward-empty">{t("attachments.forwardNoMatches")}</p>
        ) : (
          <div className="forward-list">
            {candidates.map((c) => (
              <button key={c.chatId} type="button" className="forward-chat-item" onClick={() => props.onPick(c.chatId)}>
                <span className="forward-chat-avatar">
                  <Avatar name={c.name} className="avatar-mini" />
                </span>
                <span>{c.name}</span>
              </button>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
