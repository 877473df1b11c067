// Small inline pictures; decorative, hidden from assistive technology.
const common = { width: 16, height: 16, viewBox: "0 0 16 16", "aria-hidden": true, focusable: false } as const;

export function PcIcon() {
  return (
    <svg {...common} className="icon">
      <rect x="1.5" y="2.5" width="13" height="8.5" rx="1" fill="none" stroke="currentColor" />
      <path d="M5.5 13.5h5M8 11v2.5" stroke="currentColor" fill="none" />
    </svg>
  );
}

export function LaptopIcon() {
  return (
    <svg {...common} className="icon">
      <rect x="3" y="3.5" width="10" height="7" rx="0.8" fill="none" stroke="currentColor" />
      <path d="M1 12.5h14" stroke="currentColor" fill="none" />
    </svg>
  );
}

export function ChevronIcon() {
  return (
    <svg {...common} width={10} height={10} className="icon chevron">
      <path d="M4 6l4 4 4-4" stroke="currentColor" fill="none" strokeWidth="1.5" />
    </svg>
  );
}

export function GearIcon() {
  return (
    <svg {...common} className="icon">
      <circle cx="8" cy="8" r="2.3" fill="none" stroke="currentColor" />
      <path
        d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4"
        stroke="currentColor"
        fill="none"
      />
    </svg>
  );
}

export function ClipboardIcon() {
  return (
    <svg {...common} className="icon">
      <rect x="3" y="2.5" width="10" height="12" rx="1" fill="none" stroke="currentColor" />
      <rect x="5.5" y="1.5" width="5" height="2.5" rx="0.5" fill="#fff" stroke="currentColor" />
    </svg>
  );
}

export function KeyboardIcon() {
  return (
    <svg {...common} className="icon">
      <rect x="1" y="4" width="14" height="8" rx="1" fill="none" stroke="currentColor" />
      <path d="M3.5 6.5h1M6 6.5h1M8.5 6.5h1M11 6.5h1.5M4.5 9.5h7" stroke="currentColor" />
    </svg>
  );
}
