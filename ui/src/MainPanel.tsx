// The main window's right side: notices, the chosen PC and its actions,
// clipboard sharing, the PC's own box, and the tools at the bottom.
import type { BridgeApi } from "./bridge";
import type { T } from "./i18n";
import { connectedCount, syncAction } from "./logic";
import type { DeviceView, UpdateCheck } from "./model";
import { DeviceDetail } from "./DeviceDetail";
import type { Confirm } from "./ConfirmDialogs";
import { ClipboardIcon } from "./icons";
import type { Panel } from "./InfoPanel";
import { MenuButton, StateDot } from "./widgets";

export function MainPanel(props: {
  api: BridgeApi;
  t: T;
  show: (text: string) => string;
  locked: boolean;
  selected: DeviceView | null;
  update: UpdateCheck | null;
  onDismissUpdate: () => void;
  onConfirm: (confirm: Confirm) => void;
  onConfirmUninstall: () => void;
  onAnswer: (device: DeviceView, allow: boolean) => void;
  onOpen: (panel: Panel) => void;
}) {
  const { api, t, show, locked, selected, update } = props;
  const { native, snapshot, pending } = api;
  const connected = connectedCount(snapshot.devices);
  const notice = api.error ?? snapshot.notice;
  return (
    <main className="main-panel" aria-label={t("sharingArea")}>
      {!native && <p className="notice">{t("browserPreview")}</p>}
      {notice !== null && (
        <p className={`notice${api.error !== null ? " warning" : ""}`} role={api.error !== null ? "alert" : "status"}>
          {show(notice)}
        </p>
      )}
      {update && (
        <div className="notice update" role="status">
          <span>{show(update.message)}</span>
          {update.available && (
            <button type="button" className="text-button" onClick={api.website}>
              {t("viewUpdate")}
            </button>
          )}
          <button type="button" className="text-button" onClick={props.onDismissUpdate}>
            {t("dismiss")}
          </button>
        </div>
      )}

      <div className="device-heading">
        <h1>{selected ? <bdi className="peer-name">{selected.name}</bdi> : t("devices")}</h1>
        {selected && (
          <span className="device-state">
            <StateDot state={selected.state} /> {t(selected.state)}
          </span>
        )}
        {selected && (
          <div className="device-actions">
            {(selected.state === "discovered" || selected.state === "offline" || selected.state === "trusted") && (
              <button type="button" className="primary" disabled={locked} onClick={() => void api.act({ type: "connect", id: selected.id })}>
                {t("connect")}
              </button>
            )}
            {(selected.state === "connected" || selected.state === "connecting") && (
              <button type="button" disabled={locked} onClick={() => void api.act({ type: "disconnect", id: selected.id })}>
                {t("disconnect")}
              </button>
            )}
            {selected.trusted && (
              <MenuButton
                label={<span aria-hidden="true">···</span>}
                accessibleName={t("moreActions")}
                align="end"
                disabled={locked}
                items={[
                  { label: t("forget"), onSelect: () => props.onConfirm({ device: selected, type: "forget" }) },
                  ...(selected.state !== "blocked"
                    ? [{ label: t("block"), onSelect: () => props.onConfirm({ device: selected, type: "block" }) }]
                    : []),
                ]}
              />
            )}
          </div>
        )}
      </div>

      <section className="box clipboard-box" aria-labelledby="clipboard-title">
        <h2 id="clipboard-title">
          <ClipboardIcon /> {t("clipboardTitle")}
        </h2>
        <p>
          <StateDot state={snapshot.enabled ? "connected" : "offline"} />{" "}
          {snapshot.enabled ? t("sharingOn") : t("sharingPaused")}
        </p>
        <p className="muted">
          {snapshot.enabled
            ? connected === 1
              ? t("sharingOne", { count: connected })
              : connected > 1
                ? t("sharingMany", { count: connected })
                : t("readyConnect")
            : t("resumeHelp")}
        </p>
        <button type="button" disabled={locked} onClick={() => void api.act(syncAction(snapshot.enabled))}>
          {pending ? t("wait") : snapshot.enabled ? t("pause") : t("resume")}
        </button>
      </section>

      {snapshot.file_status !== null && (
        <p className="file-status clamped" role="status" aria-live="polite">
          {show(snapshot.file_status)}
        </p>
      )}

      {selected ? (
        <DeviceDetail api={api} device={selected} t={t} locked={locked} onAnswer={props.onAnswer} />
      ) : (
        <section className="box">
          <p>{t("noPcs")}</p>
          <p className="muted">{t("gettingStarted")}</p>
        </section>
      )}

      <div className="tools">
        <button type="button" className="text-button" onClick={() => props.onOpen("help")}>
          {t("help")}
        </button>
        <button type="button" className="text-button" disabled={!native || pending} onClick={props.onConfirmUninstall}>
          {t("uninstall")}
        </button>
      </div>
    </main>
  );
}
