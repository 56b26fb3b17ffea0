// The few icons of the profile screens, drawn inline so that they need no asset.
type IconProps = { size?: number; className?: string; label?: string };

export function SpinnerIcon({ size = 16, className = "" }: IconProps) {
  return (
    <svg className={"icon-spin " + className} width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" strokeWidth="3" strokeDasharray="42 100" strokeLinecap="round" />
    </svg>
  );
}

export function CheckIcon({ size = 18, className = "", label }: IconProps) {
  return (
    <svg className={className} width={size} height={size} viewBox="0 0 24 24" role={label ? "img" : undefined}
      aria-label={label} aria-hidden={label ? undefined : true}>
      {label && <title>{label}</title>}
      <path d="M5 12.5l4.5 4.5L19 7.5" fill="none" stroke="currentColor" strokeWidth="2.5" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
