// The message menu: each item only when its test holds on the message as it is in the list,
// in a fixed order, destructive ones marked.
import { useT } from "../../app/LocaleProvider";
import { FloatingMenu } from "../main/FloatingMenu";
import { attachmentDeletable, attachmentOf, attachmentResendable, attachmentUsable } from "./attachmentModel";
import type { Message } from "./messageModel";
import { canShareAttachment } from "./attachmentActions";

export type MenuItem = "copy" | "quote" | "edit" | "save" | "forward" | "share" | "resend" | "deleteFile" | "delete";

// An attachment still present (not deleted) keeps the message from being deleted as a whole.
export function hasPresentAttachment(m: Message): boolean {
  return !!m.attachment && (m.attachment as { status?: string }).status !== "deleted";
}

// An own message that can be edited: not failed, not deleted, with text or an attachment.
export function isEditable(m: Message, own: boolean): boolean {
  return own && m.status !== "failed" && !m.deleted_at && (m.text.trim() !== "" || !!m.attachment);
}

export function MessageMenu(props: {
  x: number;
  y: number;
  target: Message;
  own: boolean;
  editLocked: boolean;
  onClose: () => void;
  onAction: (item: MenuItem) => void;
}) {
  const t = useT();
  const m = props.target;
  const hasText = m.text.trim() !== "";
  const editable = isEditable(m, props.own);
  const shared = attachmentOf(m);
  const canShare = !!shared && canShareAttachment(shared);
  const item = (action: MenuItem, label: string, destructive = false) => (
    <button
      key={action}
      type="button"
      role="menuitem"
      className={"chat-context-menu-item" + (destructive ? " destructive" : "")}
      onClick={() => props.onAction(action)}
    >
      {label}
    </button>
  );
  return (
    <FloatingMenu x={props.x} y={props.y} onClose={props.onClose}>
      {hasText && item("copy", t("messageMenu.copy"))}
      {hasText && item("quote", t("messageMenu.quote"))}
      {editable && (
        <button
          type="button"
          role="menuitem"
          className="chat-context-menu-item"
          disabled={props.editLocked}
          title={props.editLocked ? t("messageMenu.editLockedHint") : undefined}
          onClick={() => props.onAction("edit")}
        >
          {t("messageMenu.edit")}
        </button>
      )}
      {attachmentUsable(m) &&
        (["save", "forward", "share"] as const)
          .filter((action) => action !== "share" || canShare)
          .map((action) => item(action, t("attachments." + action)))}
      {attachmentResendable(m, props.own) && item("resend", t("attachments.resend"))}
      {attachmentDeletable(m) && item("deleteFile", t("attachments.delete"), true)}
      {props.own && !m.deleted_at && !hasPresentAttachment(m) && item("delete", t("messageMenu.delete"), true)}
    </FloatingMenu>
  );
}
