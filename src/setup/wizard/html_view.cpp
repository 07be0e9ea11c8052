/*
 * Lays out HTML in an offline QTextDocument as wide as the control and paints the part that starts
 * at the vertical offset. Set the style sheet before the text: Qt applies a default sheet only to
 * HTML set afterwards.
 */
#include "setup/wizard/html_view.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>

#include "ui/transformer.h"

namespace nelvo::setup {

HtmlView::HtmlView(gui::Object* owner) : gui::Control(owner), m_doc(ui::MakeOfflineDocument()) {
  m_doc->setDocumentMargin(2);
}

HtmlView::~HtmlView() = default;

void HtmlView::SetStyleSheet(const QString& css) {
  m_doc->setDefaultStyleSheet(css);
  repaint();
}

void HtmlView::SetHtml(const WideString& html) {
  m_doc->setHtml(gui::to_qstring(html));
  m_doc->setTextWidth(width());
  repaint();
}

float HtmlView::DocumentHeight() const {
  m_doc->setTextWidth(width());
  return static_cast<float>(m_doc->size().height());
}

void HtmlView::SetVerticalOffset(float offset) {
  m_offset = offset;
  repaint();
}

void HtmlView::Recalculate() { set_height(DocumentHeight()); }

void HtmlView::resized() { m_doc->setTextWidth(width()); }

void HtmlView::paint(QPainter& painter) {
  painter.save();
  painter.translate(0, -m_offset);
  QAbstractTextDocumentLayout::PaintContext ctx;
  // The clip is in document coordinates because the painter is already shifted: offset 30 and
  // height 100 draw the document from y 30 to 130.
  ctx.clip = QRectF(0, m_offset, width(), height());
  m_doc->documentLayout()->draw(&painter, ctx);
  painter.restore();
}

}  // namespace nelvo::setup
