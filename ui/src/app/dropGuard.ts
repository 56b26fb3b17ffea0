// Files dropped on the window belong to the shell, not to the page: without this a dropped
// file would make the webview navigate away from the interface to the file.
export function installDropGuard(target: Window = window): () => void {
  const guard = (event: DragEvent) => {
    if (event.dataTransfer && Array.from(event.dataTransfer.types).includes("Files")) {
      event.preventDefault();
      if (event.type === "dragover") {
        event.dataTransfer.dropEffect = "none";
      }
    }
  };
  target.addEventListener("dragover", guard);
  target.addEventListener("drop", guard);
  return () => {
    target.removeEventListener("dragover", guard);
    target.removeEventListener("drop", guard);
  };
}
