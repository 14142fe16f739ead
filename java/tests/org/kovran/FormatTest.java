package org.kovran;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertSame;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import org.junit.Test;

/**
 * Replies in a format through the Java API, end to end on the demo model: a bigram model of
 * English prose, which left to itself never writes JSON, so every well-formed reply here is the
 * format's doing.
 */
public class FormatTest {
    /** The arguments of a get_weather tool call. */
    private static final String WEATHER = "{\"type\": \"object\", \"properties\": {"
            + "\"city\": {\"type\": \"string\", \"maxLength\": 24},"
            + "\"unit\": {\"enum\": [\"celsius\", \"fahrenheit\"]},"
            + "\"days\": {\"type\": \"integer\", \"minimum\": 1, \"maximum\": 7}},"
            + "\"required\": [\"city\", \"unit\", \"days\"], \"additionalProperties\": false}";
    private static final String QUESTION = "What is the weather in Lisbon for the next three days?";

    private static String demoModel() {
        String path = System.getProperty("kovran.test.demoModel");
        assertNotNull("the build passes -Dkovran.test.demoModel", path);
        return path;
    }

    private static KovranChat open(KovranChat.Config.Builder config, long seed) {
        KovranChat chat = KovranChat.open(config.build());
        chat.setGenerationOptions(GenerationOptions.builder().seed(seed).build());
        return chat;
    }

    private static KovranChat greedy() {
        return KovranChat.open(KovranChat.Config.builder(demoModel()).sampling(Sampling.GREEDY).build());
    }

    /** A reply the weather schema accepts: every member, in the schema's order, each in range. */
    private static void assertWeatherCall(String name, String text) {
        Object parsed = JsonText.parse(text);
        assertTrue(name + ": " + text, parsed instanceof Map);
        Map<?, ?> call = (Map<?, ?>) parsed;
        assertEquals(name + ": " + text, Arrays.asList("city", "unit", "days"), new ArrayList<Object>(call.keySet()));
        Object city = call.get("city");
        assertTrue(name + ": " + text, city instanceof String);
        assertTrue(name + ": " + text, ((String) city).codePointCount(0, ((String) city).length()) <= 24);
        assertTrue(name + ": " + text, Arrays.asList("celsius", "fahrenheit").contains(call.get("unit")));
        Object days = call.get("days");
        assertTrue(name + ": " + text, days instanceof Long && (Long) days >= 1 && (Long) days <= 7);
    }

    /**
     * In every sampling mode, compact and flexible, each reply is a whole call the schema
     * accepts and ends as the model's end token would end it; the format survives reset().
     */
    @Test
    public void aSchemaReplyParsesAndHasTheRequiredKeys() {
        String model = demoModel();
        KovranChat.Config.Builder[] modes = {
            KovranChat.Config.builder(model).sampling(Sampling.GREEDY),
            KovranChat.Config.builder(model).sampling(Sampling.TOP_K).topK(40).temperature(1.0f),
            KovranChat.Config.builder(model).sampling(Sampling.TOP_P).topP(0.95f).temperature(1.0f),
        };
        for (KovranChat.Config.Builder mode : modes) {
            for (boolean flexible : new boolean[] {false, true}) {
                ResponseFormat format = ResponseFormat.jsonSchema(WEATHER);
                if (flexible) format = format.withFlexibleWhitespace();
                String name = mode.build().sampling() + (flexible ? ", flexible" : ", compact");
                try (KovranChat chat = open(mode, 11)) {
                    chat.setResponseFormat(format);
                    for (int turn = 0; turn < 2; ++turn) {
                        Reply reply = chat.send(QUESTION);
                        assertWeatherCall(name, reply.text());
                        assertTrue(name + ": " + reply.text(), reply.formatComplete());
                        assertEquals(name, EndReason.TOKEN, reply.endReason());
                        int blanks = JsonText.longestBlankRun(reply.text());
                        if (flexible) {
                            assertTrue(name + ": " + reply.text(), blanks <= ResponseFormat.MAX_WHITESPACE_RUN);
                        } else {
                            assertEquals(name + ": " + reply.text(), 0, blanks);
                        }
                        chat.reset();
                    }
                }
            }
        }
    }

    /**
     * Any JSON object: a scripted model writes one and talks on after it, and the reply ends
     * where the object is whole, as at an end token. Without the format the words after it come
     * through.
     */
    @Test
    public void aWholeObjectEndsTheReply() {
        String model = TestModel.script(new int[] {200, 201, 202, 203, 204, 205, TestModel.END})
                .text(200, "{").text(201, "\"ok\"").text(202, ":").text(203, "true").text(204, "}")
                .text(205, " and more").write();
        try (KovranChat chat = KovranChat.open(KovranChat.Config.builder(model).sampling(Sampling.GREEDY).build())) {
            assertEquals("{\"ok\":true} and more", chat.send("hi").text());
            chat.setResponseFormat(ResponseFormat.json());
            Reply object = chat.send("hi");
            assertEquals("{\"ok\":true}", object.text());
            assertTrue(object.formatComplete());
            assertEquals(EndReason.TOKEN, object.endReason());
        }
    }

    /** A grammar's language, which here has two words, in a sampling mode. */
    @Test
    public void aGrammarReply() {
        try (KovranChat chat = open(KovranChat.Config.builder(demoModel()).sampling(Sampling.TOP_P), 5)) {
            chat.setResponseFormat(ResponseFormat.grammar("# a yes or a no\nroot ::= \"yes\" | \"no\"\n"));
            for (int turn = 0; turn < 3; ++turn) {
                Reply word = chat.send("Is it raining?");
                assertTrue(word.text(), word.text().equals("yes") || word.text().equals("no"));
                assertTrue(word.formatComplete());
                assertEquals(EndReason.TOKEN, word.endReason());
            }
        }
    }

    /** A cap ends the reply inside the format: the reply says it is not whole. */
    @Test
    public void aReplyCutShortIsNotComplete() {
        try (KovranChat chat = greedy()) {
            chat.setResponseFormat(ResponseFormat.jsonSchema(WEATHER));
            chat.setGenerationOptions(GenerationOptions.builder().maxNewTokens(3).build());
            Reply cut = chat.send(QUESTION);
            assertEquals(EndReason.LENGTH, cut.endReason());
            assertFalse(cut.text(), cut.formatComplete());
            assertTrue(cut.text(), "{\"city\":\"".startsWith(cut.text()) || cut.text().startsWith("{\"city\":\""));
        }
    }

    /**
     * A schema or grammar the library cannot compile throws IllegalArgumentException with the
     * library's text, caused by its KovranException with INVALID_FORMAT, and leaves the format
     * that was set before.
     */
    @Test
    public void aFormatThatCannotBeCompiledThrowsTheLibrarysText() {
        Object[][] rows = {
            {ResponseFormat.jsonSchema("{\"type\": \"object\", \"properties\": {\"age\": {\"type\": \"integer\", "
                    + "\"if\": {\"minimum\": 18}}}}"), "schema /properties/age: keyword 'if' is not supported"},
            {ResponseFormat.grammar("root ::= pair\npair ::= \"a\"\n    | value\n"),
                    "grammar line 3, column 7: rule 'value' is not defined"},
            // Where the texts are the library's alone, the binding adds nothing to them.
            {ResponseFormat.jsonSchema("{\"type\": \"object\""), null},
            {ResponseFormat.jsonSchema("{\"$ref\": \"#/$defs/missing\"}"), null},
            {ResponseFormat.grammar("root ::= [z-a]"), null},
        };
        try (KovranChat chat = greedy()) {
            chat.setResponseFormat(ResponseFormat.jsonSchema(WEATHER));
            for (Object[] row : rows) {
                ResponseFormat format = (ResponseFormat) row[0];
                String name = format.definition();
                try {
                    chat.setResponseFormat(format);
                    fail(name + ": compiled");
                } catch (IllegalArgumentException e) {
                    assertTrue(name, e.getCause() instanceof KovranException);
                    KovranException cause = (KovranException) e.getCause();
                    assertEquals(name, KovranException.Reason.INVALID_FORMAT, cause.reason());
                    assertEquals(name, cause.libraryText(), e.getMessage());
                    if (row[1] != null) {
                        assertEquals(name, row[1], e.getMessage());
                    } else {
                        assertTrue(name + ": " + e.getMessage(), e.getMessage().length() > 0);
                    }
                }
            }
            Reply reply = chat.send(QUESTION);
            assertWeatherCall("after the refusals", reply.text());
            assertTrue(reply.formatComplete());
        }
    }

    /** text() gives back the replies of a chat that never had a format. */
    @Test
    public void textSetsTheRepliesFreeAgain() {
        try (KovranChat plain = greedy(); KovranChat formatted = greedy()) {
            Reply expected = plain.send(QUESTION);
            assertFalse(expected.formatComplete());

            formatted.setResponseFormat(ResponseFormat.jsonSchema(WEATHER));
            assertWeatherCall("with the schema", formatted.send(QUESTION).text());
            formatted.reset();
            formatted.setResponseFormat(ResponseFormat.text());
            Reply free = formatted.send(QUESTION);
            assertEquals(expected.text(), free.text());
            assertEquals(expected.endReason(), free.endReason());
            assertFalse(free.formatComplete());
        }
    }

    /**
     * What the binding refuses itself, before anything reaches the library, and a call from
     * the listener, which the library refuses as busy.
     */
    @Test
    public void argumentsAndCallsDuringAReply() {
        String[] nullNames = {"schema", "grammar"};
        for (String name : nullNames) {
            try {
                if (name.equals("schema")) ResponseFormat.jsonSchema(null);
                else ResponseFormat.grammar(null);
                fail(name + ": null taken");
            } catch (NullPointerException e) {
                assertEquals(name, e.getMessage());
            }
        }
        try {
            ResponseFormat.jsonSchema("{\"const\": \"a\0b\"}");
            fail("a schema holding U+0000");
        } catch (IllegalArgumentException e) {
            assertEquals("schema contains U+0000", e.getMessage());
        }
        for (ResponseFormat format : new ResponseFormat[] {ResponseFormat.text(), ResponseFormat.grammar("root ::= \"a\"")}) {
            try {
                format.withFlexibleWhitespace();
                fail(format + ": flexible whitespace taken");
            } catch (IllegalStateException e) {
                assertTrue(e.getMessage(), e.getMessage().startsWith("flexible whitespace is for the JSON kinds: "));
            }
        }
        ResponseFormat flexible = ResponseFormat.json().withFlexibleWhitespace();
        assertEquals(ResponseFormat.Kind.JSON, flexible.kind());
        assertTrue(flexible.flexibleWhitespace());
        assertFalse(ResponseFormat.json().flexibleWhitespace());
        assertSame(flexible, flexible.withFlexibleWhitespace());
        assertEquals(WEATHER, ResponseFormat.jsonSchema(WEATHER).definition());

        try (final KovranChat chat = greedy()) {
            try {
                chat.setResponseFormat(null);
                fail("a null format taken");
            } catch (NullPointerException e) {
                assertEquals("format", e.getMessage());
            }
            final List<IllegalStateException> refused = new ArrayList<IllegalStateException>();
            Reply reply = chat.send(QUESTION, piece -> {
                try {
                    chat.setResponseFormat(ResponseFormat.json());
                } catch (IllegalStateException e) {
                    refused.add(e);
                }
            });
            assertTrue(refused.size() > 0);
            KovranException cause = (KovranException) refused.get(0).getCause();
            assertEquals(KovranException.Reason.BUSY, cause.reason());
            assertEquals("kovran_set_response_format: not allowed while a turn runs on this instance",
                    cause.libraryText());
            // The refused calls changed nothing: the reply was free text, and so is the next.
            assertFalse(reply.formatComplete());
            assertFalse(chat.send(QUESTION).formatComplete());
        }
    }
}
