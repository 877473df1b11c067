// The small notice window: file status only.
import { useBridge } from "./bridge";
import { display } from "./i18n";

export function NoticeView() {
  const { snapshot, language } = useBridge();
  return (
    <div className="notice-view" role="status" aria-live="polite">
      <strong>Wickerfrond</strong>
      <p className="clamped">{snapshot.file_status === null ? "" : display(language, snapshot.file_status)}</p>
    </div>
  );
}
