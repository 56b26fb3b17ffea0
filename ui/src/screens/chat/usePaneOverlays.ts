// What the pane has open over and around the chat: the quote being answered, the message and
// header menus, the dialogs, the media viewer, the error line and the toast. All but the toast
// belong to one chat and close when another opens.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ContactData } from "../main/display";
import type { ViewerRequest } from "./AttachmentCard";
import type { QuoteDraft } from "./Composer";

export type PaneOverlays = ReturnType<typeof usePaneOverlays>;

export function usePaneOverlays() {
  const [toast, setToast] = useState("");
  const [error, setError] = useState("");
  const [quote, setQuote] = useState<QuoteDraft | null>(null);
  const [menu, setMenu] = useState<{ id: string; x: number; y: number } | null>(null);
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [headerMenu, setHeaderMenu] = useState<DOMRect | null>(null);
  const [profileShown, setProfileShown] = useState<ContactData | null>(null);
  const [statsShown, setStatsShown] = useState<string | null>(null);
  const [clearing, setClearing] = useState(false);
  const [viewer, setViewer] = useState<ViewerRequest | null>(null);
  const [deletingFile, setDeletingFile] = useState<string | null>(null);
  const [forwarding, setForwarding] = useState<string | null>(null);

  const toastTimer = useRef<number | undefined>(undefined);
  const showToast = useCallback((text: string) => {
    setToast(text);
    window.clearTimeout(toastTimer.current);
    toastTimer.current = window.setTimeout(() => setToast(""), 2200);
  }, []);
  useEffect(() => () => window.clearTimeout(toastTimer.current), []);

  // All but the toast. Setters only, so that any render's copy does.
  const closeAll = () => {
    setQuote(null);
    setMenu(null);
    setEditing(null);
    setDeleting(null);
    setHeaderMenu(null);
    setProfileShown(null);
    setStatsShown(null);
    setClearing(false);
    setViewer(null);
    setDeletingFile(null);
    setForwarding(null);
    setError("");
  };

  return {
    toast,
    showToast,
    error,
    setError,
    quote,
    setQuote,
    menu,
    setMenu,
    editing,
    setEditing,
    deleting,
    setDeleting,
    headerMenu,
    setHeaderMenu,
    profileShown,
    setProfileShown,
    statsShown,
    setStatsShown,
    clearing,
    setClearing,
    viewer,
    setViewer,
    deletingFile,
    setDeletingFile,
    forwarding,
    setForwarding,
    closeAll,
  };
}
