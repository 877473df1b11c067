// The dialogs that ask before forgetting or blocking a PC and before opening
// the uninstaller.
import type { BridgeApi } from "./bridge";
import { isolate, type T } from "./i18n";
import type { DeviceView } from "./model";
import { Dialog } from "./widgets";

export type Confirm = { device: DeviceView; type: "forget" | "block" };

export function ConfirmDevice(props: { api: BridgeApi; t: T; locked: boolean; confirm: Confirm; onClose: () => void }) {
  const { api, t, locked, confirm } = props;
  return (
    <Dialog
      title={<span className="clamped">{t(confirm.type === "forget" ? "forgetTitle" : "blockTitle", { name: isolate(confirm.device.name) })}</span>}
      onClose={props.onClose}
    >
      <p>{t(confirm.type === "forget" ? "forgetHelp" : "blockHelp")}</p>
      <div className="dialog-buttons">
        <button type="button" onClick={props.onClose}>
          {t("cancel")}
        </button>
        <button
          type="button"
          className="primary"
          disabled={locked}
          onClick={() => {
            const { device, type } = confirm;
            props.onClose();
            void api.act({ type, id: device.id });
          }}
        >
          {t(confirm.type)}
        </button>
      </div>
    </Dialog>
  );
}

export function ConfirmUninstall(props: { api: BridgeApi; t: T; onClose: () => void }) {
  const { api, t } = props;
  return (
    <Dialog title={t("uninstallTitle")} onClose={props.onClose}>
      <p>{t("uninstallHelp")}</p>
      <p className="muted">{t("uninstallData")}</p>
      <div className="dialog-buttons">
        <button type="button" onClick={props.onClose}>
          {t("cancel")}
        </button>
        <button
          type="button"
          className="primary"
          disabled={api.pending}
          onClick={() => {
            props.onClose();
            void api.uninstall();
          }}
        >
          {t("openUninstall")}
        </button>
      </div>
    </Dialog>
  );
}
