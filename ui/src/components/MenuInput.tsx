// A text input and a text area with the input menu on right click or long press.
import {
  type ForwardedRef,
  forwardRef,
  type InputHTMLAttributes,
  type TextareaHTMLAttributes,
  useImperativeHandle,
  useRef,
} from "react";
import { InputContextMenu, useLongPressMenu } from "./InputContextMenu";

// The field's own element (also handed to the caller's ref), the attributes that bind the menu
// (the caller's class joined with the menu's) and the menu itself.
function useFieldMenu<E extends HTMLInputElement | HTMLTextAreaElement>(
  ref: ForwardedRef<E | null>,
  className: string | undefined,
  isPassword?: boolean,
) {
  const inner = useRef<E>(null);
  useImperativeHandle(ref, () => inner.current as E);
  const { menuPosition, closeMenu, bind } = useLongPressMenu();
  const { className: menuClass, ...handlers } = bind;
  return {
    inner,
    attributes: { className: [className, menuClass].filter(Boolean).join(" "), ...handlers },
    menu: <InputContextMenu position={menuPosition} onClose={closeMenu} inputRef={inner} isPassword={isPassword} />,
  };
}

type Props = InputHTMLAttributes<HTMLInputElement> & { isPassword?: boolean };

export const MenuInput = forwardRef<HTMLInputElement | null, Props>(function MenuInput(
  { isPassword, className, ...rest },
  ref,
) {
  const field = useFieldMenu(ref, className, isPassword);
  return (
    <>
      <input ref={field.inner} {...rest} {...field.attributes} />
      {field.menu}
    </>
  );
});

export const MenuTextArea = forwardRef<HTMLTextAreaElement | null, TextareaHTMLAttributes<HTMLTextAreaElement>>(
  function MenuTextArea({ className, ...rest }, ref) {
    const field = useFieldMenu(ref, className);
    return (
      <>
        <textarea ref={field.inner} {...rest} {...field.attributes} />
        {field.menu}
      </>
    );
  },
);
