// The chat header's menu: the contact's profile, a call where one can be placed, the chat's
// statistics, and restoring and clearing its history.
import type { RefObject } from "react";
import { useT } from "../../app/LocaleProvider";
import { MenuIcon, type MenuIconName } from "../../components/menuIcons";
import { FloatingMenu } from "../main/FloatingMenu";

// One entry of the chat header menu: picking it closes the menu first.
function HeaderMenuItem(props: {
  action?: string;
  icon: MenuIconName;
  label: string;
  onPick: () => void;
  close: (anchor: null) => void;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      className="chat-context-menu-item"
      data-action={props.action}
      onClick={() => {
        props.close(null);
        props.onPick();
      }}
    >
      <MenuIcon name={props.icon} />
      <span>{props.label}</span>
    </button>
  );
}

// Opened under the header's menu button, whose place is `button`; `close` takes the menu down.
// The call entry is there only with `onCall`.
export function ChatHeaderMenu(props: {
  button: DOMRect;
  anchor: RefObject<HTMLButtonElement>;
  close: (anchor: null) => void;
  onProfile: () => void;
  onCall?: () => void;
  onStats: () => void;
  onRestore: () => void;
  onClear: () => void;
}) {
  const t = useT();
  const { close } = props;
  return (
    <FloatingMenu x={props.button.right} y={props.button.bottom + 6} alignEnd anchor={props.anchor} onClose={() => close(null)} className="chat-header-menu">
      <HeaderMenuItem action="profile" icon="profile" label={t("chatHeaderMenu.profile")} onPick={props.onProfile} close={close} />
      {props.onCall && <HeaderMenuItem action="call" icon="call" label={t("chatHeaderMenu.call")} onPick={props.onCall} close={close} />}
      <HeaderMenuItem action="stats" icon="stats" label={t("chatHeaderMenu.stats")} onPick={props.onStats} close={close} />
      <HeaderMenuItem action="restore" icon="restore" label={t("chatHeaderMenu.restore")} onPick={props.onRestore} close={close} />
      <HeaderMenuItem icon="clear" label={t("chatHeaderMenu.clear")} onPick={props.onClear} close={close} />
    </FloatingMenu>
  );
}
