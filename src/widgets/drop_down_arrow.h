#pragma once

class QComboBox;

namespace vendrel {

// Draws the drop-down arrow at the end of a styled combo box (the theme's
// style sheet leaves that area empty): the icon font's chevron in the muted
// text colour, fainter while the box is disabled. The arrow follows the
// box's size and lets every click through to the box.
void addDropDownArrow(QComboBox *box);

} // namespace vendrel
