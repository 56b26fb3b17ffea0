// Resolves once two frames have begun: by then the frame that shows the current render has been
// painted, so work started after it no longer delays that paint.
export function nextFrames(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
}
