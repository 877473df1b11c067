// The main window's page.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { PANEL_EVENT, useBridge, type BridgeApi } from "./bridge";
import { display, englishText, isolate, LANGUAGES, translate, type Params } from "./i18n";
import {
  approveAction,
  connectAddressAction,
  connectedCount,
  denyAction,
  formatPairingCode,
  inputChoiceAction,
  inputChoices,
  inputToggleAction,
  isReady,
  selectedDevice,
  settingsAction,
  syncAction,
} from "./logic";
import { CROSSING_FEELS, productPageText, SCREEN_SIDES, type DeviceState, type DeviceView, type Settings, type UpdateCheck } from "./model";
import { EffectsBox } from "./EffectsBox";
import { ClipboardIcon, GearIcon, KeyboardIcon, LaptopIcon, PcIcon, ChevronIcon } from "./icons";
import { Dialog, MenuButton } from "./widgets";

type Panel = "settings" | "help" | "whats-new" | "about";
type Confirm = { device: DeviceView; type: "forget" | "block" };
export type T = (key: string, params?: Params) => string;

const SIDE_KEYS = { left: "sideLeft", right: "sideRight", above: "sideAbove", below: "sideBelow" } as const;
const FEEL_KEYS = { instant: "feelInstant", balanced: "feelBalanced", deliberate: "feelDeliberate" } as const;
const SETTINGS_ROWS: Array<[keyof Settings, string, string]> = [
  ["start_with_windows", "startWindows", "startWindowsHelp"],
  ["keep_in_tray", "keepTray", "keepTrayHelp"],
  ["reconnect", "reconnect", "reconnectHelp"],
  ["notifications", "notifications", "notificationsHelp"],
];

function StateDot(props: { state: DeviceState | "discovered" | "offline" }) {
  return <span className={`dot dot-${props.state}`} aria-hidden="true" />;
}

export function App() {
  const api = useBridge();
  const { native, snapshot, pending, language, facts } = api;
  const t: T = useCallback((key, params) => translate(language, key, params), [language]);
  const show = useCallback((text: string) => display(language, text), [language]);

  const [panel, setPanel] = useState<Panel | null>(null);
  const [lastSelected, setLastSelected] = useState<string | null>(null);
  const [address, setAddress] = useState("");
  const [byAddressOpen, setByAddressOpen] = useState(false);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const [confirmUninstall, setConfirmUninstall] = useState(false);
  const [checking, setChecking] = useState(false);
  const checkingRef = useRef(false);
  const [update, setUpdate] = useState<UpdateCheck | null>(null);

  useEffect(() => {
    const onPanel = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (detail === "settings" || detail === "help") setPanel(detail);
    };
    window.addEventListener(PANEL_EVENT, onPanel);
    return () => window.removeEventListener(PANEL_EVENT, onPanel);
  }, []);

  const ready = isReady(native, snapshot);
  const locked = !ready || pending;
  const selected = selectedDevice(snapshot.devices, lastSelected);
  const connected = connectedCount(snapshot.devices);

  const checkUpdates = async () => {
    if (checkingRef.current) return;
    checkingRef.current = true;
    setChecking(true);
    setPanel(null);
    setUpdate({ message: englishText("checkingUpdates"), available: false });
    try {
      setUpdate(await api.checkUpdates());
    } catch (reason) {
      setUpdate({ message: typeof reason === "string" ? reason : englishText("updateFailed"), available: false });
    } finally {
      checkingRef.current = false;
      setChecking(false);
    }
  };

  const sendAddress = (event: React.FormEvent) => {
    event.preventDefault();
    const action = connectAddressAction(address);
    if (action && !locked) void api.act(action);
  };

  const pairingAnswer = (device: DeviceView, allow: boolean) => {
    const action = allow ? approveAction(device) : denyAction(device);
    if (!action) return;
    setLastSelected(device.id);
    void api.act(action);
  };

  const notice = api.error ?? snapshot.notice;

  return (
    <div className="app">
      <header className="topbar">
        <nav className="app-menu" aria-label={t("appMenu")}>
          <button type="button" className="menu-button" onClick={() => setPanel("settings")}>
            <GearIcon /> {t("settings")}
          </button>
          <MenuButton
            label={
              <>
                {t("help")} <ChevronIcon />
              </>
            }
            items={[
              { label: t("help"), onSelect: () => setPanel("help") },
              { label: t("whatsNew"), onSelect: () => setPanel("whats-new") },
              { label: t("feedback"), onSelect: api.feedback, disabled: !native },
              { label: t("checkUpdates"), onSelect: () => void checkUpdates(), disabled: !native || checking },
              { label: t("about"), onSelect: () => setPanel("about") },
            ]}
          />
        </nav>
        <span className="brand">
          Wickerfrond {facts && <span className="version">{facts.version}</span>}
        </span>
        <button type="button" className="link-button website" aria-label={t("website")} disabled={!native} onClick={api.website}>
          {facts && <bdi dir="ltr">{productPageText(facts.host)}</bdi>} <span aria-hidden="true">↗</span>
        </button>
      </header>

      <div className="workspace">
        <aside className="devices-column">
          <div className="this-pc">
            <PcIcon />
            <div>
              <div className="label">{t("thisPc")}</div>
              <bdi className="name">{snapshot.local_name === "This PC" ? t("thisPc") : snapshot.local_name}</bdi>
            </div>
          </div>
          <h2 className="nearby">
            {t("nearby")} <span className="count">{snapshot.devices.length}</span>
          </h2>
          {snapshot.devices.length > 0 ? (
            <ul className="device-list">
              {snapshot.devices.map((device) => (
                <li key={device.id}>
                  <button
                    type="button"
                    className={`device${selected?.id === device.id ? " selected" : ""}`}
                    aria-current={selected?.id === device.id ? "true" : undefined}
                    onClick={() => setLastSelected(device.id)}
                  >
                    <LaptopIcon />
                    <span className="device-text">
                      <bdi className="device-name">{device.name}</bdi>
                      <span className="device-state">
                        <StateDot state={device.state} /> {t(device.state)}
                      </span>
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          ) : (
            <div className="empty">
              <p>{snapshot.phase === "starting" && native ? t("startingDiscovery") : t("noPcs")}</p>
              <p className="muted">{t("openOther")}</p>
            </div>
          )}

          <div className="by-address">
            <button
              type="button"
              className="disclosure"
              aria-expanded={byAddressOpen}
              aria-controls="by-address-body"
              onClick={() => setByAddressOpen((o) => !o)}
            >
              <ChevronIcon /> {t("connectByAddress")}
            </button>
            <div id="by-address-body" hidden={!byAddressOpen}>
              <p className="muted">{t("connectByAddressHelp")}</p>
              {snapshot.local_addresses.length > 0 && (
                <p className="muted">
                  {t("thisDeviceAddresses")} <bdi dir="ltr">{snapshot.local_addresses.join(", ")}</bdi>
                </p>
              )}
              <form onSubmit={sendAddress}>
                <label htmlFor="device-address">{t("deviceAddressLabel")}</label>
                <input
                  id="device-address"
                  type="text"
                  inputMode="decimal"
                  autoComplete="off"
                  autoCorrect="off"
                  autoCapitalize="off"
                  spellCheck={false}
                  dir="ltr"
                  placeholder="192.168.1.20"
                  value={address}
                  disabled={locked}
                  onChange={(e) => setAddress(e.target.value)}
                />
                <button type="submit" disabled={locked || address.trim() === ""}>
                  {t("connectByAddressButton")}
                </button>
              </form>
            </div>
          </div>

          <p className="discovery-note">
            <StateDot state={ready ? "discovered" : "offline"} />{" "}
            {ready ? t("looking") : native ? t("waitingApp") : t("desktopRequired")}
          </p>
        </aside>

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
              <button type="button" className="text-button" onClick={() => setUpdate(null)}>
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
                      { label: t("forget"), onSelect: () => setConfirm({ device: selected, type: "forget" }) },
                      ...(selected.state !== "blocked"
                        ? [{ label: t("block"), onSelect: () => setConfirm({ device: selected, type: "block" }) }]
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
            <DeviceDetail api={api} device={selected} t={t} locked={locked} onAnswer={pairingAnswer} />
          ) : (
            <section className="box">
              <p>{t("noPcs")}</p>
              <p className="muted">{t("gettingStarted")}</p>
            </section>
          )}

          <div className="tools">
            <button type="button" className="text-button" onClick={() => setPanel("help")}>
              {t("help")}
            </button>
            <button type="button" className="text-button" disabled={!native || pending} onClick={() => setConfirmUninstall(true)}>
              {t("uninstall")}
            </button>
          </div>
        </main>
      </div>

      <footer className="statusbar">
        <span>{t("session", { sent: snapshot.sent, received: snapshot.received })}</span>
        <span>{snapshot.settings.keep_in_tray ? t("closeTray") : t("closeExit")}</span>
      </footer>

      {confirm && (
        <Dialog
          title={<span className="clamped">{t(confirm.type === "forget" ? "forgetTitle" : "blockTitle", { name: isolate(confirm.device.name) })}</span>}
          onClose={() => setConfirm(null)}
        >
          <p>{t(confirm.type === "forget" ? "forgetHelp" : "blockHelp")}</p>
          <div className="dialog-buttons">
            <button type="button" onClick={() => setConfirm(null)}>
              {t("cancel")}
            </button>
            <button
              type="button"
              className="primary"
              disabled={locked}
              onClick={() => {
                const { device, type } = confirm;
                setConfirm(null);
                void api.act({ type, id: device.id });
              }}
            >
              {t(confirm.type)}
            </button>
          </div>
        </Dialog>
      )}

      {confirmUninstall && (
        <Dialog title={t("uninstallTitle")} onClose={() => setConfirmUninstall(false)}>
          <p>{t("uninstallHelp")}</p>
          <p className="muted">{t("uninstallData")}</p>
          <div className="dialog-buttons">
            <button type="button" onClick={() => setConfirmUninstall(false)}>
              {t("cancel")}
            </button>
            <button
              type="button"
              className="primary"
              disabled={pending}
              onClick={() => {
                setConfirmUninstall(false);
                void api.uninstall();
              }}
            >
              {t("openUninstall")}
            </button>
          </div>
        </Dialog>
      )}

      {panel && (
        <InfoPanel
          panel={panel}
          t={t}
          api={api}
          locked={locked}
          checking={checking}
          onClose={() => setPanel(null)}
          onOpen={setPanel}
          onCheckUpdates={() => void checkUpdates()}
        />
      )}
    </div>
  );
}

function DeviceDetail(props: {
  api: BridgeApi;
  device: DeviceView;
  t: T;
  locked: boolean;
  onAnswer: (device: DeviceView, allow: boolean) => void;
}) {
  const { api, device, t, locked } = props;
  const { input } = api.snapshot;

  if (device.state === "pairing" && device.pairing_code) {
    const code = formatPairingCode(device.pairing_code);
    return (
      <section className="box pairing-box" aria-labelledby="compare-title">
        <h2 id="compare-title">{t("compare")}</h2>
        <p className="muted">{t("compareHelp")}</p>
        <p className="pairing-code" role="img" aria-label={t("pairingCode", { code: code.spoken })} dir="ltr">
          {code.shown}
        </p>
        <div className="pairing-buttons">
          {device.approved ? (
            <p className="approved">{t("approved")}</p>
          ) : (
            <button type="button" className="primary" disabled={locked} onClick={() => props.onAnswer(device, true)}>
              {t("allow")}
            </button>
          )}
          <button type="button" className="text-button" disabled={locked} onClick={() => props.onAnswer(device, false)}>
            {t("deny")}
          </button>
        </div>
      </section>
    );
  }

  if (device.state !== "connected") {
    const key =
      device.state === "blocked"
        ? "blockedHelp"
        : device.state === "connecting"
          ? "connectingHelp"
          : device.trusted
            ? "trustedHelp"
            : "newPcHelp";
    return (
      <section className="box">
        <p>{t(key)}</p>
      </section>
    );
  }

  const choices = inputChoices(input, device);
  const otherTarget = input.enabled && input.target !== null && input.target !== device.id;
  const inputLocked = locked || otherTarget;
  const active = choices.target && input.enabled;
  return (
    <section className="box input-box" aria-labelledby="input-title">
      <h2 id="input-title">
        <KeyboardIcon /> {t("inputTitle")}
      </h2>
      <p className="muted">{device.input_capable ? t("inputHelp") : t("inputUpgrade")}</p>
      {device.input_capable && device.trusted && (
        <div className="input-row">
          <div className="choices">
            <label>
              {t("screenSide")}
              <select
                value={choices.side}
                disabled={inputLocked}
                onChange={(e) => void api.act(inputChoiceAction(input, device, { side: e.target.value as (typeof SCREEN_SIDES)[number] }))}
              >
                {SCREEN_SIDES.map((side) => (
                  <option key={side} value={side}>
                    {t(SIDE_KEYS[side])}
                  </option>
                ))}
              </select>
            </label>
            <label>
              {t("crossingFeel")}
              <select
                value={choices.feel}
                disabled={inputLocked}
                onChange={(e) => void api.act(inputChoiceAction(input, device, { feel: e.target.value as (typeof CROSSING_FEELS)[number] }))}
              >
                {CROSSING_FEELS.map((feel) => (
                  <option key={feel} value={feel}>
                    {t(FEEL_KEYS[feel])}
                  </option>
                ))}
              </select>
            </label>
            <button type="button" className={active ? "" : "primary"} disabled={inputLocked} onClick={() => void api.act(inputToggleAction(input, device))}>
              {active ? t("stopInput") : t("startInput")}
            </button>
          </div>
          <div className={`screens side-${choices.side}`} aria-hidden="true">
            <span className="screen here" />
            <span className="screen other" />
          </div>
        </div>
      )}
      <p className="muted small">{t("escapeInput")}</p>
    </section>
  );
}

function InfoPanel(props: {
  panel: Panel;
  t: T;
  api: BridgeApi;
  locked: boolean;
  checking: boolean;
  onClose: () => void;
  onOpen: (panel: Panel) => void;
  onCheckUpdates: () => void;
}) {
  const { panel, t, api, locked } = props;
  const { snapshot, facts } = api;
  const title =
    panel === "settings"
      ? t("settings")
      : panel === "help"
        ? t("help")
        : panel === "whats-new"
          ? facts
            ? t("releaseTitle", { version: facts.version })
            : t("whatsNew")
          : t("about");
  let body: ReactNode;
  if (panel === "settings") {
    body = (
      <>
        <p className="notice">{t("settingsSaved")}</p>
        <label className="field">
          <span>{t("language")}</span>
          <select value={snapshot.language} disabled={locked} onChange={(e) => void api.act({ type: "language", language: e.target.value })}>
            <option value="automatic">{t("automatic")}</option>
            {LANGUAGES.map((l) => (
              <option key={l.code} value={l.code} lang={l.code}>
                {l.name}
              </option>
            ))}
          </select>
        </label>
        <p className="muted">{t("languageHelp")}</p>
        <EffectsBox api={api} t={t} locked={locked} />
        {SETTINGS_ROWS.map(([key, titleKey, helpKey]) => (
          <label key={key} className="check">
            <input
              type="checkbox"
              checked={snapshot.settings[key]}
              disabled={locked}
              onChange={(e) => void api.act(settingsAction(snapshot.settings, key, e.target.checked))}
            />
            <span>
              <strong>{t(titleKey)}</strong>
              <span className="muted">{t(helpKey)}</span>
            </span>
          </label>
        ))}
      </>
    );
  } else if (panel === "whats-new") {
    body = (
      <>
        <p>
          <strong>Wickerfrond{facts && ` ${facts.version}`}</strong>
        </p>
        <ul>
          <li>{t("inputHelp")}</li>
          <li>{t("connectByAddressHelp")}</li>
          <li>{t("reconnectHelp")}</li>
        </ul>
      </>
    );
  } else if (panel === "about") {
    body = (
      <>
        <p>
          <strong>Wickerfrond</strong>
        </p>
        {facts && <p>{t("version", { version: facts.version })}</p>}
        <p>{t("aboutBody")}</p>
        <p>{t("privacyBody")}</p>
        <p>{t("copyLimits")}</p>
        <p>{t("by")}</p>
        {facts && <p dir="ltr">{productPageText(facts.host)}</p>}
      </>
    );
  } else {
    body = (
      <>
        <p>{t("helpBody")}</p>
        <p>{t("helpInterrupted")}</p>
        <p>{t("cantSee")}</p>
        <p>{t("discoveryHelp")}</p>
        <div className="panel-buttons">
          <button type="button" onClick={() => props.onOpen("whats-new")}>
            {t("whatsNew")}
          </button>
          <button type="button" disabled={locked} onClick={api.feedback}>
            {t("feedback")}
          </button>
          <button type="button" disabled={locked || props.checking} onClick={props.onCheckUpdates}>
            {props.checking ? t("checking") : t("checkUpdates")}
          </button>
          <button type="button" onClick={() => props.onOpen("about")}>
            {t("about")}
          </button>
        </div>
      </>
    );
  }
  return (
    <Dialog key={panel} title={title} onClose={props.onClose} wide closeLabel={t("close")}>
      <div className="panel-body">{body}</div>
    </Dialog>
  );
}
