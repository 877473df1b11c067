// Modal dialogs and drop-down menus that behave as keyboard users expect,
// and the dot that shows a state.
import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { DeviceState } from "./model";

export function StateDot(props: { state: DeviceState | "discovered" | "offline" }) {
  return <span className={`dot dot-${props.state}`} aria-hidden="true" />;
}

// A modal dialog: the rest of the page is inert while it is open, Escape
// closes it, its first button takes the focus, and closing it gives the
// focus back to where it was.
export function Dialog(props: {
  title: ReactNode;
  onClose: () => void;
  wide?: boolean;
  className?: string;
  // A close button in the title row, which stays in view while the body scrolls.
  closeLabel?: string;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;

  useLayoutEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!dialog.open) dialog.showModal();
    dialog.querySelector<HTMLElement>("button:not([disabled])")?.focus();
    const cancel = (event: Event) => {
      event.preventDefault();
      onClose.current();
    };
    dialog.addEventListener("cancel", cancel);
    return () => {
      dialog.removeEventListener("cancel", cancel);
      if (dialog.open) dialog.close();
      if (previous && previous.isConnected) previous.focus();
    };
  }, []);

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onClose.current();
    }
  };

  return (
    <dialog
      ref={ref}
      className={`dialog${props.wide ? " panel" : ""}${props.className ? ` ${props.className}` : ""}`}
      aria-labelledby={titleId}
      onKeyDown={onKeyDown}
    >
      <div className="dialog-title">
        <h2 id={titleId}>{props.title}</h2>
        {props.closeLabel !== undefined && (
          <button type="button" className="text-button close" onClick={() => onClose.current()}>
            {props.closeLabel}
          </button>
        )}
      </div>
      {props.children}
    </dialog>
  );
}

export interface MenuItem {
  label: string;
  onSelect: () => void;
  disabled?: boolean;
}

// A button that opens a list of commands; arrow keys move between them,
// Escape or Tab closes the list. The list opens below the button, from its
// start edge, or from its end edge with `align` "end" (a button at the end of
// a row), so that it stays inside the window in either direction.
//
// The button carries aria-expanded and aria-controls but no aria-haspopup:
// WebKitGTK exposes every aria-haspopup button as a combo box, so screen
// readers would announce an editable choice; as an expandable push button it
// is announced as what it is.
export function MenuButton(props: {
  label: ReactNode;
  accessibleName?: string;
  items: MenuItem[];
  disabled?: boolean;
  className?: string;
  align?: "start" | "end";
}) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const menuId = useId();

  useEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLElement>("[role=menuitem]:not([disabled])")?.focus();
    const outside = (event: MouseEvent) => {
      if (!button.current?.parentElement?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };

  const onKeyDown = (event: React.KeyboardEvent) => {
    const items = Array.from(list.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not([disabled])") ?? []);
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close(true);
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      if (items.length === 0) return;
      const step = event.key === "ArrowDown" ? 1 : -1;
      items[(at + step + items.length) % items.length].focus();
    } else if (event.key === "Home" || event.key === "End") {
      event.preventDefault();
      items[event.key === "Home" ? 0 : items.length - 1]?.focus();
    } else if (event.key === "Tab") {
      setOpen(false);
    }
  };

  return (
    <div className={`menu ${props.className ?? ""}`}>
      <button
        ref={button}
        type="button"
        className="menu-button"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        aria-label={props.accessibleName}
        disabled={props.disabled}
        onClick={() => setOpen((o) => !o)}
      >
        {props.label}
      </button>
      {open && (
        <div ref={list} id={menuId} role="menu" className={`menu-list${props.align === "end" ? " end" : ""}`} onKeyDown={onKeyDown}>
          {props.items.map((item) => (
            <button
              key={item.label}
              type="button"
              role="menuitem"
              disabled={item.disabled}
              onClick={() => {
                close(true);
                item.onSelect();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
