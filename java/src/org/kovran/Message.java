package org.kovran;

/**
 * One message of a conversation: a user's turn or the reply to it, as {@link KovranChat#history()}
 * reads them and {@link KovranChat#restoreHistory} takes them. Immutable; two messages are equal
 * when their roles and texts are.
 */
public final class Message {
    /** Who wrote a message: the C library's {@code KOVRAN_ROLE_*}, one for one. */
    public enum Role {
        /** The user's text, as it was sent. */
        USER(HeaderValues.KOVRAN_ROLE_USER),
        /** The reply, as the listener received it. */
        ASSISTANT(HeaderValues.KOVRAN_ROLE_ASSISTANT);

        final int code;

        Role(int code) {
            this.code = code;
        }
    }

    private final Role role;
    private final String text;

    /** A message; null arguments throw {@link NullPointerException} naming them. */
    public Message(Role role, String text) {
        if (role == null) throw new NullPointerException("role");
        if (text == null) throw new NullPointerException("text");
        this.role = role;
        this.text = text;
    }

    /** A user message. */
    public static Message user(String text) {
        return new Message(Role.USER, text);
    }

    /** A reply. */
    public static Message assistant(String text) {
        return new Message(Role.ASSISTANT, text);
    }

    public Role role() {
        return role;
    }

    public String text() {
        return text;
    }

    @Override
    public boolean equals(Object other) {
        if (this == other) return true;
        if (!(other instanceof Message)) return false;
        Message that = (Message) other;
        return role == that.role && text.equals(that.text);
    }

    @Override
    public int hashCode() {
        return 31 * role.hashCode() + text.hashCode();
    }

    @Override
    public String toString() {
        return role + ": " + text;
    }
}
