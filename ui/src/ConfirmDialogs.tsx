// The dialogs that ask before forgetting or blocking a PC and before opening
// the uninstaller.
import type { BridgeApi } from "./bridge";
import { isolate, type T } from "./i18n";
import type { DeviceView } from "./model";
import { Dialog } from "./widgets";

// Cancel, then the dialog's action, which closes the dialog before it runs.
function ConfirmButtons(props: { t: T; label: string; disabled: boolean; onClose: () => void; onConfirm: () => void }) {
  return (
    <div className="dialog-buttons">
      <button type="button" onClick={props.onClose}>
        {props.t("cancel")}
      </button>
      <button
        type="button"
        className="primary"
        disabled={props.disabled}
        onClick={() => {
          props.onClose();
          props.onConfirm();
        }}
      >
        {props.label}
      </button>
    </div>
  );
}

export type Confirm = { device: DeviceView; type: "forget" | "block" };

export function ConfirmDevice(props: { api: BridgeApi; t: T; locked: boolean; confirm: Confirm; onClose: () => void }) {
  const { api, t, locked, confirm } = props;
  return (
    <Dialog
      title={<span className="clamped">{t(confirm.type === "forget" ? "forgetTitle" : "blockTitle", { name: isolate(confirm.device.name) })}</span>}
      onClose={props.onClose}
    >
      <p>{t(confirm.type === "forget" ? "forgetHelp" : "blockHelp")}</p>
      <ConfirmButtons
        t={t}
        label={t(confirm.type)}
        disabled={locked}
        onClose={props.onClose}
        onConfirm={() => void api.act({ type: confirm.type, id: confirm.device.id })}
      />
    </Dialog>
  );
}

export function ConfirmUninstall(props: { api: BridgeApi; t: T; onClose: () => void }) {
  const { api, t } = props;
  return (
    <Dialog title={t("uninstallTitle")} onClose={props.onClose}>
      <p>{t("uninstallHelp")}</p>
      <p className="muted">{t("uninstallData")}</p>
      <ConfirmButtons
        t={t}
        label={t("openUninstall")}
        disabled={api.pending}
        onClose={props.onClose}
        onConfirm={() => void api.uninstall()}
      />
    </Dialog>
  );
}
